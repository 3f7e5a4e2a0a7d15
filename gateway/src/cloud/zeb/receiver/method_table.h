// The hub methods the gateway application serves, in dispatch order: a request goes to the first
// entry whose name equals its "method", so a name that occurs twice always reaches its first entry.
// Handlers register into their entry by name; an entry without a handler ignores its requests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk {

class MethodTable {
 public:
  using Handler = std::function<void(const nlohmann::json& msg)>;

  static constexpr size_t kEntries = 76;

  MethodTable();

  // Gives `handler` to the first entry named `name`; false when there is none.
  bool setHandler(const std::string& name, Handler handler);
  // Runs the first entry named like the message's method; false when none handles it.
  bool dispatch(const std::string& method, const nlohmann::json& msg) const;
  // Every name offered for registration at the hub: all entries in order, duplicates included,
  // except the two that only local programs send to our bind address.
  void appendRegisteredNames(std::vector<std::string>& names) const;

  static const char* name(size_t index);

 private:
  std::vector<Handler> handlers_;
};

}  // namespace velk
