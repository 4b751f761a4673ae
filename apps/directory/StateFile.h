#pragma once
// The directory's state file: its entries with their owners, so that a restarted directory
// still lists the services that are running. Bytes, in order:
//
//   "KVDIRST1"                      8 bytes
//   count                           32-bit little-endian
//   count entries, each:
//     kind                          1 byte: 1 a Kovra name (slot 1 is its ads manager's port), 0 other
//     owner address                 4 bytes, most significant first (as in sockaddr_in)
//     owner port                    2 bytes, most significant first
//     the entry in the new form of the advertisement map (name, type, value with all its slots)
//   CRC-32 of every byte before it  32-bit little-endian (the IEEE polynomial, reflected)
//
// A file that does not read whole to its checksum is corrupt. The file is written atomically: a
// temporary file beside it, fsync, rename over it, fsync of its folder.

#include <cstdint>
#include <string>
#include <vector>

#include "kovra/kvstatic/adsmap.h"

namespace kvdirectory {

// An IPv4 endpoint: address in network order, port in host order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  friend bool operator<(Endpoint const& a, Endpoint const& b) {
    return a.address != b.address ? a.address < b.address : a.port < b.port;
  }
  friend bool operator==(Endpoint const& a, Endpoint const& b) { return a.address == b.address && a.port == b.port; }
};

// "a.b.c.d:port".
std::string ToText(Endpoint const& e);

struct StoredEntry {
  AdsString name;
  AdsString type;
  AdMapValue value;
  Endpoint owner;
  bool kovra = false;
};

// The file's bytes for the entries (an entry the new form cannot carry is left out).
std::vector<uint8_t> EncodeState(std::vector<StoredEntry> const& entries);
// The entries of a whole file; false with the reason when it is corrupt or cut short.
bool DecodeState(uint8_t const* data, size_t size, std::vector<StoredEntry>& entries, std::string& reason);

// Writes the bytes to the path atomically; false with the reason.
bool WriteStateFile(std::string const& path, std::vector<uint8_t> const& bytes, std::string& reason);

enum class LoadResult { missing, loaded, setAside };
// Reads the state file. A file that cannot be read whole is renamed to path + ".bad" and
// answered setAside with what was wrong in message; entries are then empty.
LoadResult LoadStateFile(std::string const& path, std::vector<StoredEntry>& entries, std::string& message);

// "$QX_RT_ROOT/kovra-directory.state".
std::string DefaultStatePath();

// CRC-32 (IEEE 802.3) of the bytes.
uint32_t Crc32(uint8_t const* data, size_t size);

}  // namespace kvdirectory
