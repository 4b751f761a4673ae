#include "apps/directory/StateFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/rt_root.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CRC.h"
#include "qx/kel/Exception.h"
#include "qx/kel/SerializeToBuffer.h"

namespace kvdirectory {

namespace {

constexpr uint8_t k_MAGIC[8] = {'K', 'V', 'D', 'I', 'R', 'S', 'T', '1'};
// A state file larger than this is not one the directory wrote (its entries are bounded).
constexpr size_t k_MAX_FILE = 64u << 20;

void PutLe32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  qx::kel::StoreLittleEndian(b.data() + b.size() - 4, v);
}

std::string ErrnoText(char const* what, std::string const& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Writes every byte; false on a failure.
bool WriteAll(int fd, uint8_t const* p, size_t n) {
  while (n > 0) {
    ssize_t const w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

std::string ToText(Endpoint const& e) {
  uint8_t const* a = reinterpret_cast<uint8_t const*>(&e.address);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], unsigned(e.port));
  return text;
}

uint32_t Crc32(uint8_t const* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = qx::kel::CRC<uint32_t>::update(crc, data[i]);
  return ~crc;
}

std::vector<uint8_t> EncodeState(std::vector<StoredEntry> const& entries) {
  std::vector<uint8_t> out(k_MAGIC, k_MAGIC + sizeof k_MAGIC);
  PutLe32(out, 0);
  uint32_t count = 0;
  for (StoredEntry const& e : entries) {
    qx::kel::AutoBuffer entry;
    try {
      AdsMap::SerializeEntry(entry, e.name, e.type, e.value, AdsMap::k_NEW_FORM);
    } catch (qx::kel::exception::Exception const&) {
      continue;  // strings the form cannot carry: such an entry could not have been read either
    }
    uint8_t const* a = reinterpret_cast<uint8_t const*>(&e.owner.address);
    out.push_back(e.kovra ? 1 : 0);
    out.insert(out.end(), a, a + 4);
    out.push_back(uint8_t(e.owner.port >> 8));
    out.push_back(uint8_t(e.owner.port));
    out.insert(out.end(), entry.data(), entry.data() + entry.size());
    ++count;
  }
  qx::kel::StoreLittleEndian(out.data() + 8, count);
  PutLe32(out, Crc32(out.data(), out.size()));
  return out;
}

bool DecodeState(uint8_t const* data, size_t size, std::vector<StoredEntry>& entries, std::string& reason) {
  entries.clear();
  if (size < sizeof k_MAGIC + 8) {
    reason = "too short";
    return false;
  }
  if (std::memcmp(data, k_MAGIC, sizeof k_MAGIC) != 0) {
    reason = "not a directory state file";
    return false;
  }
  size_t const body = size - 4;
  if (Crc32(data, body) != qx::kel::FromLittleEndian<uint32_t>(data + body)) {
    reason = "checksum mismatch (cut short or damaged)";
    return false;
  }
  uint32_t const count = qx::kel::FromLittleEndian<uint32_t>(data + sizeof k_MAGIC);
  uint8_t const* cursor = data + sizeof k_MAGIC + 4;
  uint8_t const* const end = data + body;
  std::vector<StoredEntry> read;
  for (uint32_t i = 0; i < count; ++i) {
    StoredEntry e;
    if (end - cursor < 7) {
      reason = "entry " + std::to_string(i) + " cut short";
      return false;
    }
    e.kovra = cursor[0] == 1;
    std::memcpy(&e.owner.address, cursor + 1, 4);
    e.owner.port = uint16_t(cursor[5] << 8 | cursor[6]);
    cursor += 7;
    if (cursor[-7] > 1 || !AdsMap::ReadEntry(cursor, end, AdsMap::k_NEW_FORM, e.name, e.type, e.value)) {
      reason = "entry " + std::to_string(i) + " malformed";
      return false;
    }
    read.push_back(std::move(e));
  }
  if (cursor != end) {
    reason = "bytes after the last entry";
    return false;
  }
  entries.swap(read);
  return true;
}

bool WriteStateFile(std::string const& path, std::vector<uint8_t> const& bytes, std::string& reason) {
  std::string const temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    reason = ErrnoText("cannot create", temporary);
    return false;
  }
  if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    reason = ErrnoText("cannot write", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    reason = ErrnoText("cannot rename to", path);
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts once the folder is on disk.
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

LoadResult LoadStateFile(std::string const& path, std::vector<StoredEntry>& entries, std::string& message) {
  entries.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LoadResult::missing;
    message = ErrnoText("cannot open", path);
    return LoadResult::missing;
  }
  std::vector<uint8_t> bytes;
  std::string reason;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t const n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::string("unreadable: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (bytes.size() + size_t(n) > k_MAX_FILE) {
      reason = "too large";
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  if (reason.empty() && DecodeState(bytes.data(), bytes.size(), entries, reason)) return LoadResult::loaded;
  entries.clear();
  std::string const aside = path + ".bad";
  message = "state file " + path + " " + reason + "; ";
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    message += "set aside as " + aside + ", starting empty";
  } else {
    message += ErrnoText("cannot set it aside as", aside) + "; starting empty";
  }
  return LoadResult::setAside;
}

std::string DefaultStatePath() { return qxRtPath("/kovra-directory.state"); }

}  // namespace kvdirectory
