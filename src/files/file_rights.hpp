#pragma once
// Whose rights a file keeps when a run writes or replaces it: a run started by root writes no
// file that another name may share, and a replaced log stays writable for everyone who could
// write it before.

#include <string>

#include "platform/file_system.hpp"

namespace quendril {

// Raises 75 (with the file and the reason in words) when a run started by the superuser is to
// write, cut or replace a file with more than one name: a name that a user made for a file of
// root's would lead the run's writes there, whatever the host lets users link.
void refuse_shared_file(const FileStatus& status, const std::string& path);

// Whether giving the new file `owner` and `group` in place of `old` leaves everyone who could
// write old able to write the new one (its mode being old's): its owner, the members of its
// group, everybody.
bool writers_kept(const FileStatus& old, unsigned owner, unsigned group);

// Raises 75 (with the file and the reason in words) when this process cannot replace `old` by
// a file of its own without someone who can write old losing that right: it can give a new
// file neither old's owner nor, where that user writes old through its group, old's group.
void refuse_lost_writers(const FileStatus& old, const std::string& path);

// Gives a new file of this process's (a replacement before its rename) old's permission bits,
// then old's owner and group as far as the process may. 0; EPERM when someone who can write
// old could not write the new file; else the host's errno value.
int hand_over(const File& file, const FileStatus& old);

}  // namespace quendril
