// What components may ask about the start options.
#pragma once

#include <string>

namespace velk {

class iConfigRead {
 public:
  virtual std::string getStorageDir() = 0;  // as given on the command line
  virtual bool isBackground() = 0;
  virtual std::string getConfigDir() = 0;   // always ends in exactly one '/'
  virtual int getLogLevel() = 0;
  virtual std::string getPidFile() = 0;

 protected:
  ~iConfigRead() = default;
};

}  // namespace velk
