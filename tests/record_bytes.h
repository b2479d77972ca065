// A record of -k as the program writes it on the target, read and made
// independently of the program: its sections, one per computer and source,
// and their entries. The end-to-end tests, the histories and the scenes
// (scene.h) read the record after a run through these.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace recorded {

inline const std::string kRecord = ".tarnis-record";

/// One entry of a record: the packed date and time and the size.
struct Entry {
  USHORT date = 0;
  USHORT time = 0;
  std::uint64_t size = 0;
  bool operator==(const Entry&) const = default;
};

/// The entry a file of `size` bytes last written at `when` would have.
inline Entry EntryOf(std::time_t when, std::uint64_t size) {
  const test::Packed packed = test::Pack(when);
  return {packed.date, packed.time, size};
}

/// One source's section of a record: the computer's identity ("" for a
/// section written before identities were kept), its name, the source's
/// path, and per name its entry.
struct Section {
  std::string identity;
  std::string computer;
  std::string path;
  std::map<std::string, Entry> names;
};

/// The checksum the program writes after a record's `bytes`.
inline std::uint64_t RecordChecksum(const std::string& bytes);

/// A record as written, read independently of the program: its sections in
/// the file's order. Sets `whole` false when the bytes are no record.
inline std::vector<Section> ReadSections(const std::string& bytes,
                                         bool* whole) {
  std::vector<Section> sections;
  *whole = false;
  auto u = [&](std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 16 || bytes.compare(0, 8, "TARNISK1") != 0)
    return sections;
  const std::size_t end = bytes.size() - 8;
  std::size_t p = 8;
  while (p < end) {
    if (end - p < 2) return sections;
    const std::size_t computer = u(p, 2);
    if (end - p < 4 + computer) return sections;
    const std::size_t pathLength = u(p + 2 + computer, 2);
    if (end - p < 4 + computer + pathLength) return sections;
    Section section;
    // The name, then a zero byte and the identity.
    const std::string field = bytes.substr(p + 2, computer);
    const std::size_t zero = field.find('\0');
    section.computer = field.substr(0, zero);
    if (zero != std::string::npos) section.identity = field.substr(zero + 1);
    section.path = bytes.substr(p + 4 + computer, pathLength);
    p += 4 + computer + pathLength;
    if (end - p < 4) return sections;
    const std::uint64_t count = u(p, 4);
    p += 4;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (end - p < 1) return sections;
      const std::size_t length = u(p, 1);
      if (end - p < 13 + length) return sections;
      section.names[bytes.substr(p + 1, length)] = {
          static_cast<USHORT>(u(p + 1 + length, 2)),
          static_cast<USHORT>(u(p + 3 + length, 2)), u(p + 5 + length, 8)};
      p += 13 + length;
    }
    sections.push_back(std::move(section));
  }
  *whole = p == end && u(end, 8) == RecordChecksum(bytes.substr(0, end));
  return sections;
}

/// The same per source ("computer|path"), for records of computers with
/// names of their own.
inline std::map<std::string, std::map<std::string, Entry>> ReadRecord(
    const std::string& bytes, bool* whole) {
  std::map<std::string, std::map<std::string, Entry>> record;
  for (const Section& s : ReadSections(bytes, whole))
    record[s.computer + "|" + s.path] = s.names;
  return record;
}

/// Makes a record of `sections` as a program writes it, `identity` "" as
/// one that kept no identity.
inline std::string MakeRecord(const std::vector<Section>& sections) {
  std::string bytes = "TARNISK1";
  auto put = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  for (const Section& s : sections) {
    const std::string field =
        s.identity.empty() ? s.computer : s.computer + '\0' + s.identity;
    put(field.size(), 2);
    bytes += field;
    put(s.path.size(), 2);
    bytes += s.path;
    put(s.names.size(), 4);
    for (const auto& [name, entry] : s.names) {
      put(name.size(), 1);
      bytes += name;
      put(entry.date, 2);
      put(entry.time, 2);
      put(entry.size, 8);
    }
  }
  put(RecordChecksum(bytes), 8);
  return bytes;
}

inline std::uint64_t RecordChecksum(const std::string& bytes) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto mix = [&](std::uint64_t word) {
    state ^= word * 0xC2B2AE3D27D4EB4Fu;
    state = (state << 31) | (state >> 33);
    state *= 0x9E3779B185EBCA87u;
  };
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i)
      value |=
          static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i]))
          << (8 * i);
    return value;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) mix(word(at, 8));
  const std::size_t rest = bytes.size() - whole;
  mix(word(whole, rest) ^ (static_cast<std::uint64_t>(rest) << 56));
  mix(bytes.size());
  return state ^ (state >> 29);
}

/// The entries of computer `computer` for the source directory "src" in a
/// record's `bytes` (none when they are "<missing>"); with `identity`, those
/// of the section of that identity alone.
inline std::map<std::string, Entry> EntriesIn(const std::string& bytes,
                                              const std::string& computer,
                                              const std::string& identity) {
  if (bytes == "<missing>") return {};
  bool whole = false;
  const std::vector<Section> sections = ReadSections(bytes, &whole);
  EXPECT_TRUE(whole) << "the record is not whole";
  std::map<std::string, Entry> found;
  bool seen = false;
  for (const Section& s : sections) {
    if (s.computer != computer) continue;
    if (!identity.empty() && s.identity != identity) continue;
    EXPECT_FALSE(s.identity.empty()) << "every section written has one";
    // In capitals on Windows, whose names ignore case.
    const std::string last =
        s.path.substr(s.path.size() < 3 ? 0 : s.path.size() - 3);
    EXPECT_TRUE(last == "src" || last == "SRC")
        << "the key holds the source's full path: " << s.path;
    EXPECT_FALSE(seen) << "one section per source";
    seen = true;
    found = s.names;
  }
  return found;
}

}  // namespace recorded
