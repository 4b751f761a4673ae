// The directory's state file: its bytes, the atomic write, and files that are damaged or cut
// short being set aside.
#include "apps/directory/StateFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempRtRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvdirectory::StoredEntry;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (Bytes const& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes Text(char const* s) { return Bytes(s, s + strlen(s)); }

// A Kovra name and another entry, with their owners, as the file holds them.
Bytes const k_FILE = Cat({
    Text("KVDIRST1"), {2, 0, 0, 0},
    // Svc/PROCESS, a Kovra name at 6001 (17 71), owner 127.0.0.1:5000 (13 88)
    {1, 0x7F, 0, 0, 1, 0x13, 0x88}, {3, 0, 0, 0}, Text("Svc"), {7, 0, 0, 0}, Text("PROCESS"),
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 1, 0, 0x17, 0x71}, {0, 0, 0, 0},
    // Web/HTTP, slot 2 at 80, value name "page", one data byte, owner 127.0.0.1:5001
    {0, 0x7F, 0, 0, 1, 0x13, 0x89}, {3, 0, 0, 0}, Text("Web"), {4, 0, 0, 0}, Text("HTTP"),
    {4, 0, 0, 0}, Text("page"), {0, 0, 0, 0}, {1, 0, 2, 0, 0, 0x50}, {1, 0, 0, 0}, {0xAB},
    // CRC-32 of the 100 bytes before
    {0xFE, 0x08, 0xC7, 0x3B},
});

std::vector<StoredEntry> Entries() {
  StoredEntry svc;
  svc.name = AdsString(u"Svc");
  svc.type = AdsString(u"PROCESS");
  svc.value.setSlot(1, 6001);
  svc.owner = {htonl(INADDR_LOOPBACK), 5000};
  svc.kovra = true;
  StoredEntry web;
  web.name = AdsString(u"Web");
  web.type = AdsString(u"HTTP");
  uint8_t const data[] = {0xAB};
  web.value.assign(2, 80, AdsString(u"page"), AdsString(u""), data, 1);
  web.owner = {htonl(INADDR_LOOPBACK), 5001};
  return {svc, web};
}

void ExpectEntries(std::vector<StoredEntry> const& got) {
  std::vector<StoredEntry> const want = Entries();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].value.name, want[i].value.name) << i;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[i].value.slot[k], want[i].value.slot[k]) << i;
    EXPECT_EQ(Bytes(got[i].value.data, got[i].value.data + got[i].value.length),
              Bytes(want[i].value.data, want[i].value.data + want[i].value.length));
    EXPECT_TRUE(got[i].owner == want[i].owner) << i;
    EXPECT_EQ(got[i].kovra, want[i].kovra) << i;
  }
}

TEST(StateFile, BytesAsTheFormatGivesThem) {
  EXPECT_EQ(kvdirectory::EncodeState(Entries()), k_FILE);
  std::vector<StoredEntry> read;
  std::string reason;
  ASSERT_TRUE(kvdirectory::DecodeState(k_FILE.data(), k_FILE.size(), read, reason)) << reason;
  ExpectEntries(read);
  EXPECT_EQ(kvdirectory::EncodeState({}), Cat({Text("KVDIRST1"), {0, 0, 0, 0}, {0x36, 0x0C, 0x2F, 0x41}}));
}

// Every file that is not the whole of one the directory wrote fails, and leaves nothing read.
TEST(StateFile, DamagedOrCutShortFilesFail) {
  std::vector<Bytes> bad;
  for (size_t n = 0; n < k_FILE.size(); ++n) bad.emplace_back(k_FILE.begin(), k_FILE.begin() + n);
  for (size_t at = 0; at < k_FILE.size(); ++at) {
    Bytes b = k_FILE;
    b[at] ^= 0x10;
    bad.push_back(b);
  }
  bad.push_back(Cat({k_FILE, {0}}));
  for (Bytes const& b : bad) {
    std::vector<StoredEntry> read = Entries();
    std::string reason;
    EXPECT_FALSE(kvdirectory::DecodeState(b.data(), b.size(), read, reason)) << b.size();
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(reason.empty());
  }
}

class StateFileOnDisk : public ::testing::Test {
 protected:
  static bool Exists(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  static Bytes Read(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  qxtest::TempRtRoot root_;
  std::string const path_ = kvdirectory::DefaultStatePath();
};

TEST_F(StateFileOnDisk, WrittenWholeAndReadBack) {
  EXPECT_EQ(path_, root_.file("kovra-directory.state"));
  std::vector<StoredEntry> read;
  std::string message;
  EXPECT_EQ(kvdirectory::LoadStateFile(path_, read, message), kvdirectory::LoadResult::missing);
  EXPECT_EQ(message, "");

  std::string reason;
  ASSERT_TRUE(kvdirectory::WriteStateFile(path_, kvdirectory::EncodeState(Entries()), reason)) << reason;
  ASSERT_TRUE(kvdirectory::WriteStateFile(path_, k_FILE, reason)) << reason;
  EXPECT_EQ(Read(path_), k_FILE);
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  EXPECT_EQ(kvdirectory::LoadStateFile(path_, read, message), kvdirectory::LoadResult::loaded);
  ExpectEntries(read);

  EXPECT_FALSE(kvdirectory::WriteStateFile(root_.file("no/such/folder/state"), k_FILE, reason));
  EXPECT_NE(reason, "");
}

TEST_F(StateFileOnDisk, CorruptAndTruncatedFilesAreSetAside) {
  Bytes corrupt = k_FILE;
  corrupt[40] ^= 0xFF;
  for (Bytes const& content : {corrupt, Bytes(k_FILE.begin(), k_FILE.end() - 10), Bytes{}}) {
    root_.write("kovra-directory.state", std::string(content.begin(), content.end()));
    std::vector<StoredEntry> read = Entries();
    std::string message;
    EXPECT_EQ(kvdirectory::LoadStateFile(path_, read, message), kvdirectory::LoadResult::setAside);
    EXPECT_TRUE(read.empty());
    EXPECT_NE(message.find("set aside as " + path_ + ".bad"), std::string::npos) << message;
    EXPECT_FALSE(Exists(path_));
    EXPECT_EQ(Read(path_ + ".bad"), content);
  }
}

}  // namespace
