#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace portlark::util {
namespace {

// The lines written while it lives, time stamps checked and taken off.
class Lines {
 public:
  Lines() {
    SetLogSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~Lines() { SetLogSinkForTesting({}); }

  // The one line written, without its stamp; fails the test otherwise.
  std::string Only() {
    static const std::regex kStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return "<no line>";
    std::smatch m;
    if (!std::regex_search(lines_[0], m, kStamp)) return "<no stamp> " + lines_[0];
    return m.suffix().str();
  }

 private:
  std::vector<std::string> lines_;
};

TEST(Log, OperandsJoinedByBlanks) {
  Lines lines;
  Log("Connection is closed for port:", 8080);
  EXPECT_EQ(lines.Only(), "Connection is closed for port: 8080\n");
}

// A value sent by a peer (a host name in a dial failure, say) must not be
// able to start a line of its own or drive the terminal.
TEST(Log, ControlCharactersAreEscapedSoOneEventIsOneLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"line feed", "dial tcp evil\n2026/12/21 00:00:00 forged:80", "dial tcp evil\\n2026/12/21 00:00:00 forged:80"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"unit separator and DEL", "\x1f\x7f", "\\x1f\\x7f"},
      {"printable ASCII, backslash and UTF-8 unchanged", "\\\\.\\pipe\\x \"q\" \xC3\xA9",
       "\\\\.\\pipe\\x \"q\" \xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Log(c.text);
    EXPECT_EQ(lines.Only(), c.want + "\n");
  }
}

TEST(Log, LongTextKeepsHeadAndTailWithAVisibleMark) {
  const std::string reason = ": connect: Connection refused";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: the text unchanged
  };
  const std::string longHost(16 << 20, 'h');
  const Case cases[] = {
      {"at the limit", std::string(kMaxLogText, 'x'), ""},
      {"one byte over", std::string(kMaxLogText + 1, 'x'),
       std::string(kMaxLogText - 1024, 'x') + "...[1 bytes left out]..." + std::string(1024, 'x')},
      {"a 16 MiB host name", "dial tcp " + longHost + ":80" + reason,
       "dial tcp " + std::string(kMaxLogText - 1024 - 9, 'h') + "...[" +
           std::to_string(longHost.size() + 12 + reason.size() - kMaxLogText) + " bytes left out]..." +
           std::string(1024 - 3 - reason.size(), 'h') + ":80" + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Log(c.text);
    EXPECT_EQ(lines.Only(), (c.want.empty() ? c.text : c.want) + "\n");
  }
}

// Cutting inside a multi-byte character would leave half of it on each side.
TEST(Log, CutsFallBetweenUtf8Characters) {
  const std::string e = "\xC3\xA9";  // two bytes
  std::string text = std::string(kMaxLogText - 1024 - 1, 'a') + e + std::string(4000, 'b') + e +
                     std::string(1024 - 1, 'c');
  Lines lines;
  Log(text);
  auto got = lines.Only();
  const std::string mark = "...[" + std::to_string(text.size() - (kMaxLogText - 1024 - 1) - (1024 - 1)) +
                           " bytes left out]...";
  EXPECT_EQ(got, std::string(kMaxLogText - 1024 - 1, 'a') + mark + std::string(1024 - 1, 'c') + "\n");
}

}  // namespace
}  // namespace portlark::util
