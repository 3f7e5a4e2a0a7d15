// What the device model uses of the property store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "components/base/value.h"

namespace velk {

class DatabaseAccessInterface {
 public:
  // Called once per member found; ok is always true.
  using GetCallback = std::function<void(bool ok, const std::string& key, const Value& value)>;

  virtual ~DatabaseAccessInterface() = default;
  virtual void set(const std::string& key, const Value& value) = 0;
  virtual Value get(const std::string& key) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual void removeAll(const std::string& key) = 0;
  virtual void cancelAsyncSet(const std::string& key, uint8_t priority) = 0;
  virtual void asyncSet(const std::string& key, const Value& value, uint8_t priority) = 0;
  virtual void asyncGet(const std::string& key, GetCallback cb) = 0;
  virtual void asyncRemove(const std::string& key) = 0;
  virtual void asyncRemoveAll(const std::string& key) = 0;
  virtual void asyncGetAll(GetCallback cb) = 0;
  virtual void asyncGetAllMatchKey(const std::string& key, GetCallback cb) = 0;
  virtual void clean() = 0;
  virtual void sync() = 0;
  // At a stop: sync(), with a few more tries when something could not be written; what is still
  // not on disk is named in one error line. True when nothing was left unwritten.
  virtual bool syncAtStop() {
    sync();
    return true;
  }
};

}  // namespace velk
