#pragma once
// Typed read access to one section of a configuration file.
//
// A manager reads the whole file when it is made; each use of a key builds a short-lived
// manager, so the file is read anew every time:
//
//   qx::kel::osdep::INIFileManager config(qx::kel::osdep::GetIniFilePath(), "kovra");
//   bool preallocate = true;  // the default stays when the key is missing or not a boolean
//   config.readBool(config.section(), "PreallocateSocketWindows", preallocate);
//
// A missing or unreadable file, section or key is no error: the reads answer false.
#include "qx/kel/StringBase.h"

struct IniFileReader;

namespace qx::kel::osdep {

class INIFileManager {
 public:
  INIFileManager(NarrowString const& path, NarrowString const& section);
  ~INIFileManager();
  INIFileManager(INIFileManager const&) = delete;
  INIFileManager& operator=(INIFileManager const&) = delete;

  // True when the entry exists and holds "True" or "False" (any case): out is set; else false
  // and out is untouched. An empty section reads section "Quendal", an empty key "Default".
  bool readBool(NarrowString const& section, NarrowString const& key, bool& out);
  // True when the entry exists: out receives its value with escape sequences decoded.
  bool readString(NarrowString const& section, NarrowString const& key, NarrowString& out);

  NarrowString const& section() const { return section_; }
  NarrowString const& path() const { return path_; }
  // True when the file was read without error.
  bool loaded() const { return loaded_; }

 private:
  NarrowString section_;
  NarrowString path_;
  IniFileReader* reader_;
  bool loaded_;
};

// The section, or "Quendal" when it is empty; the key, or "Default" when it is empty.
NarrowString determineSection(NarrowString const& section);
NarrowString determineKey(NarrowString const& key);

// The system's configuration file: "qx-rt.ini" in the controller's root directory
// ($QX_RT_ROOT, "/" when unset).
NarrowString GetIniFilePath();

}  // namespace qx::kel::osdep
