// Lists tar archives with an independent reader: Python's tarfile module
// (the tarcheck.py script beside this file). For tests only; temporary
// folders, files and shell commands: see testsupport/common/common.h.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testsupport::tarcheck {

// Lists a tar or tar.gz file with Python's tarfile: an array of objects with
// name, type, linkname, mode, uid, gid, uname, gname, size, mtime, devmajor,
// devminor, pax_headers and own_pax (see tarcheck.py). Returns a JSON null
// when the script fails; *err then holds its output.
nlohmann::json List(const std::string& archive, std::string* err = nullptr);

}  // namespace testsupport::tarcheck
