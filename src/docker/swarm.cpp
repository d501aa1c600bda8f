#include "docker/swarm.h"

#include "docker/decode.h"

#include <initializer_list>

namespace portlark::docker {
namespace {

namespace json = boost::json;

util::Error notA(std::string_view record, std::string_view path, std::string_view kind) {
  return util::Error("cannot read " + std::string(record) + ": \"" + std::string(path) + "\" is not " +
                     std::string(kind));
}

// The value at `path` (keys as in decode.h), nullptr where a step is
// missing or null.
const json::value* at(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (auto key : path) {
    cur = Member(*cur, key);
    if (!cur || cur->is_null()) return nullptr;
  }
  return cur;
}

util::Status text(const json::value& v, std::string_view record, std::initializer_list<std::string_view> path,
                  std::string& out) {
  const json::value* m = at(v, path);
  if (!m) return {};
  return ReadText(*m, record, *(path.end() - 1), out);
}

util::Status flag(const json::value& v, std::string_view record, std::initializer_list<std::string_view> path,
                  bool& out) {
  const json::value* m = at(v, path);
  if (!m) return {};
  if (!m->is_bool()) return notA(record, *(path.end() - 1), "a boolean");
  out = m->get_bool();
  return {};
}

// An array at `path`; nullptr when missing or null.
util::Result<const json::array*> array(const json::value& v, std::string_view record,
                                       std::initializer_list<std::string_view> path) {
  const json::value* m = at(v, path);
  if (!m) return static_cast<const json::array*>(nullptr);
  if (!m->is_array()) return notA(record, *(path.end() - 1), "an array");
  return &m->get_array();
}

util::Result<const json::array*> listing(const json::value& v, std::string_view record) {
  if (v.is_null()) return static_cast<const json::array*>(nullptr);
  if (!v.is_array()) return util::Error("cannot read " + std::string(record) + ": the answer is not an array");
  return &v.get_array();
}

util::Result<std::vector<std::string>> networkTargets(const json::value& service) {
  std::vector<std::string> out;
  // The task template's list replaced the service's own (API 1.25); an
  // older engine's service has only the latter.
  auto networks = array(service, "service", {"Spec", "TaskTemplate", "Networks"});
  if (!networks) return networks.error();
  if (!*networks) {
    networks = array(service, "service", {"Spec", "Networks"});
    if (!networks) return networks.error();
  }
  if (!*networks) return out;
  for (const auto& entry : **networks) {
    std::string target;
    if (auto read = text(entry, "service", {"Target"}, target); !read) return read.error();
    if (!target.empty()) out.push_back(std::move(target));
  }
  return out;
}

}  // namespace

util::Result<SwarmState> ReadSwarmState(const json::value& info) {
  SwarmState state;
  for (auto read : {text(info, "info", {"Swarm", "LocalNodeState"}, state.localNodeState),
                    text(info, "info", {"Swarm", "NodeID"}, state.nodeId),
                    flag(info, "info", {"Swarm", "ControlAvailable"}, state.controlAvailable)}) {
    if (!read) return read.error();
  }
  return state;
}

util::Result<std::vector<Service>> ReadServices(const json::value& list) {
  auto entries = listing(list, "the service list");
  if (!entries) return entries.error();
  std::vector<Service> out;
  if (!*entries) return out;
  for (const auto& entry : **entries) {
    Service service;
    for (auto read : {text(entry, "service", {"ID"}, service.id), text(entry, "service", {"Spec", "Name"}, service.name)}) {
      if (!read) return read.error();
    }
    if (const json::value* index = at(entry, {"Version", "Index"})) {
      if (!index->is_number() || index->is_double()) return notA("service", "Index", "a whole number");
      service.version = index->is_uint64() ? index->get_uint64() : static_cast<uint64_t>(index->get_int64());
    }
    auto networks = networkTargets(entry);
    if (!networks) return networks.error();
    service.networks = std::move(*networks);
    out.push_back(std::move(service));
  }
  return out;
}

util::Result<std::vector<Task>> ReadTasks(const json::value& list) {
  auto entries = listing(list, "the task list");
  if (!entries) return entries.error();
  std::vector<Task> out;
  if (!*entries) return out;
  for (const auto& entry : **entries) {
    Task task;
    for (auto read : {text(entry, "task", {"ID"}, task.id), text(entry, "task", {"ServiceID"}, task.serviceId),
                      text(entry, "task", {"NodeID"}, task.nodeId),
                      text(entry, "task", {"DesiredState"}, task.desiredState),
                      text(entry, "task", {"Status", "State"}, task.state),
                      text(entry, "task", {"Status", "ContainerStatus", "ContainerID"}, task.containerId),
                      text(entry, "task", {"Status", "Err"}, task.error)}) {
      if (!read) return read.error();
    }
    auto attachments = array(entry, "task", {"NetworksAttachments"});
    if (!attachments) return attachments.error();
    if (*attachments) {
      for (const auto& attachment : **attachments) {
        TaskAddress address;
        if (auto read = text(attachment, "task", {"Network", "ID"}, address.networkId); !read) return read.error();
        auto addresses = array(attachment, "task", {"Addresses"});
        if (!addresses) return addresses.error();
        if (*addresses && !(*addresses)->empty()) {
          if (auto read = ReadText((*addresses)->front(), "task", "Addresses", address.address); !read) {
            return read.error();
          }
        }
        // "10.0.1.3/24": the prefix length is the network's, not the task's.
        address.address = address.address.substr(0, address.address.find('/'));
        task.addresses.push_back(std::move(address));
      }
    }
    out.push_back(std::move(task));
  }
  return out;
}

util::Result<NetworkDetail> ReadNetworkDetail(const json::value& network) {
  NetworkDetail detail;
  for (auto read : {text(network, "network", {"Id"}, detail.id), text(network, "network", {"Name"}, detail.name),
                    text(network, "network", {"Driver"}, detail.driver),
                    text(network, "network", {"Scope"}, detail.scope),
                    flag(network, "network", {"Attachable"}, detail.attachable),
                    flag(network, "network", {"Ingress"}, detail.ingress)}) {
    if (!read) return read.error();
  }
  return detail;
}

}  // namespace portlark::docker
