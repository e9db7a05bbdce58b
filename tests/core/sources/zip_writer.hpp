/*
 * Builds a ZIP archive in memory as a string. Each member's local header and data go straight to
 * the output while its directory entry gathers in a second string, which is appended after the
 * last member, followed by the end records. Values set on a member override the computed ones
 * without being checked against the data, so an archive can contradict itself on purpose. Integers
 * are written by the put helpers, which build on one another from 16 bits up.
 */
#pragma once
// A small ZIP writer for tests and benchmarks: members stored or deflated
// (libdeflate), with the fields a fault needs set by hand (method, flags,
// CRC, declared size, ZIP64 records).
#include <libdeflate.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavora::testing {

struct ZipMember {
  ZipMember(std::string n, std::string d, std::uint16_t m = 8) : name(std::move(n)), data(std::move(d)), method(m) {}
  // Replaces only the packed bytes; CRC and declared size still come from data unless they are set
  // too. Like the other setters it returns the member itself, so calls can be chained.
  ZipMember& with_raw(std::string r) {
    raw = std::move(r);
    return *this;
  }
  ZipMember& with_flags(std::uint16_t f) {
    flags = f;
    return *this;
  }
  ZipMember& with_crc(std::uint32_t c) {
    crc = c;
    return *this;
  }
  ZipMember& with_size(std::uint64_t s) {
    size = s;
    return *this;
  }
  ZipMember& as_zip64() {
    zip64 = true;
    return *this;
  }

  std::string name = "data.csv";
  std::string data;                   // the member's content
  std::uint16_t method = 8;           // 0 stored, 8 deflate; others store `raw`
  std::optional<std::string> raw;     // compressed bytes as written (else made from data)
  std::uint16_t flags = 0;            // bit 0: encrypted
  std::optional<std::uint32_t> crc;   // else the data's CRC-32
  std::optional<std::uint64_t> size;  // declared uncompressed size, else data.size()
  bool zip64 = false;                 // sizes and offset in ZIP64 extra fields
};

// Makes a bare deflate stream, without zlib or gzip framing, as ZIP members need. The buffer gets
// the worst-case size first and is then cut to the n bytes really written.
inline std::string deflate_raw(std::string_view data, int level = 6) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

namespace zip_detail {
// ZIP fields are little-endian, so the low byte goes first: 0x0102 is written as 02 01. Bits above
// the 16th are dropped.
inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace zip_detail

inline std::string make_zip(const std::vector<ZipMember>& members) {
  using namespace zip_detail;
  std::string out, central;
  bool any64 = false;
  for (const ZipMember& m : members) {
    // Raw bytes win over the method; otherwise only method 8 compresses, and any other number gets
    // the data unchanged.
    const std::string packed = m.raw ? *m.raw : m.method == 8 ? deflate_raw(m.data) : m.data;
    // Taken over the uncompressed data, as ZIP requires, not over packed.
    const std::uint32_t crc = m.crc ? *m.crc : libdeflate_crc32(0, m.data.data(), m.data.size());
    const std::uint64_t size = m.size ? *m.size : m.data.size();
    // Must be read before the local header is appended, because the directory entry has to point
    // at that header's first byte.
    const std::uint64_t offset = out.size();
    any64 = any64 || m.zip64;
    std::string local_extra, central_extra;
    if (m.zip64) {
      // Tag 1 marks the ZIP64 extra field, and the next number is its length: 16 for two 8-byte
      // sizes, 24 in the directory entry, which also holds the offset. The uncompressed size comes
      // first here, the reverse of the header's order.
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, size);
      put64(local_extra, packed.size());
      put16(central_extra, 1);
      put16(central_extra, 24);
      put64(central_extra, size);
      put64(central_extra, packed.size());
      put64(central_extra, offset);
    }
    // All ones in a 32-bit field sends the reader to the ZIP64 extra field for the real value.
    // Without zip64, larger values are cut to 32 bits.
    const std::uint32_t s32 = m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    const std::uint32_t c32 = m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(packed.size());
    const std::uint16_t version = m.zip64 ? 45 : 20;
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, m.flags);
    put16(out, m.method);
    // Time and date are constants, so equal members give equal bytes on every run.
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, c32);
    put32(out, s32);
    // Both lengths come before the name and extra field, since a reader needs them to find where
    // the packed data starts.
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += m.name;
    out += local_extra;
    out += packed;

    // The directory entry repeats the local header's values and adds the offset, so an overridden
    // CRC or size is the same in both places.
    put32(central, 0x02014b50);
    put16(central, version);
    put16(central, version);
    put16(central, m.flags);
    put16(central, m.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, c32);
    put32(central, s32);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, static_cast<std::uint32_t>(central_extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, m.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
    central += m.name;
    central += central_extra;
  }
  // Taken before the directory is appended, so it is where the directory starts.
  const std::uint64_t cd_offset = out.size();
  out += central;
  if (any64) {
    const std::uint64_t eocd64 = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes of this record after the size field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, central.size());
    put64(out, cd_offset);
    // The locator gives the position of the ZIP64 end record and has to stand right before the
    // ordinary end record, where readers look for it.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, eocd64);
    put32(out, 1);
  }
  // Written for every archive; an empty member list gives just these 22 bytes. The member count is
  // cut to 16 bits.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

inline std::string zip_of(std::string_view csv) { return make_zip({ZipMember("data.csv", std::string(csv))}); }

}  // namespace kavora::testing
