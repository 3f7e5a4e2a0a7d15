// Reader of the old single-file key-value database that earlier versions kept ("tirrow.db"). The
// migration walks it by cursor; this build ships no reader for that file format, so an old file
// is logged and left where it is.
#pragma once

#include <string>

namespace velk {

class OldDbReader {
 public:
  virtual ~OldDbReader() = default;
  // Opens the database file; false when it cannot be read as a database.
  virtual bool open(const std::string& path) = 0;
  // Opens a cursor on the first record; false when no cursor can be made.
  virtual bool openCursor() = 0;
  virtual bool valid() = 0;
  virtual std::string key() = 0;
  virtual std::string data() = 0;
  virtual void next() = 0;
  // Releases the cursor and the database; called on every path once open() succeeded.
  virtual void close() = 0;
};

}  // namespace velk
