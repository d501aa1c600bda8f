#include "docker/pull_progress.h"

#include "docker/decode.h"

namespace portlark::docker {
namespace {

// Newer engines leave out the preformatted "progress" text and send only the
// counts, so a total in "progressDetail" marks a progress bar as well. The
// counts were never part of the record, so a malformed detail is not an error.
bool detailHasTotal(const boost::json::value& detail) {
  const auto* obj = detail.if_object();
  if (!obj) return false;
  for (const auto& field : *obj) {
    if (!SameKey(field.key(), "total")) continue;
    const auto& total = field.value();
    if ((total.is_int64() && total.get_int64() != 0) || (total.is_uint64() && total.get_uint64() != 0) ||
        (total.is_double() && total.get_double() != 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

util::Result<PullProgress> ReadPullProgress(const boost::json::value& v) {
  constexpr std::string_view kRecord = "pull progress";
  PullProgress p;
  auto obj = ReadObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return p;
  for (const auto& field : **obj) {
    const std::string_view key = field.key();
    util::Status read;
    if (SameKey(key, "status")) {
      read = ReadText(field.value(), kRecord, key, p.status);
    } else if (SameKey(key, "id")) {
      read = ReadText(field.value(), kRecord, key, p.id);
    } else if (SameKey(key, "error")) {
      read = ReadText(field.value(), kRecord, key, p.error);
    } else if (SameKey(key, "progress")) {
      read = ReadText(field.value(), kRecord, key, p.progress);
    } else if (SameKey(key, "progressDetail")) {
      p.hasTotal = p.hasTotal || detailHasTotal(field.value());
    }
    if (!read) return read.error();
  }
  return p;
}

}  // namespace portlark::docker
