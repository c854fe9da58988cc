// Builds ZIP files byte by byte for tests, fuzz seeds and benchmarks, with
// control over what a real archiver would never get wrong: declared sizes,
// attributes of any maker, extra fields, duplicate names, ZIP64 end records
// and the entry count they claim. Independent of the program's own writer,
// so that each can check the other.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

// Every field has an initializer, so that a plan names only the fields it
// sets and g++ 12 does not take the others for forgotten.
struct ZipEntryPlan {
  std::string name{};
  std::string data{};
  uint16_t method = 8;  // 0 stored, 8 deflated; others are written stored
  // Declared uncompressed size in the headers, when not the data's own.
  std::optional<uint64_t> declared_size{};
  uint16_t made_by = 0x0314;  // Unix, 2.0
  // External attributes; by default a Unix file 0644 or directory 0755.
  std::optional<uint32_t> attributes{};
  uint16_t flags = 0x0800;  // UTF-8 names
  std::string central_extra{};
  // Bytes in place of the compressed data (a damaged stream).
  std::optional<std::string> raw_data{};
};

struct ZipPlan {
  std::vector<ZipEntryPlan> entries;
  // Write ZIP64 end records even when nothing needs them.
  bool zip64_end = false;
  // Entry count claimed by the end records, when not the real one.
  std::optional<uint64_t> claimed_count;
};

inline void zb_put16(std::string& o, uint32_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void zb_put32(std::string& o, uint32_t v) {
  zb_put16(o, v & 0xFFFF);
  zb_put16(o, v >> 16);
}
inline void zb_put64(std::string& o, uint64_t v) {
  zb_put32(o, static_cast<uint32_t>(v));
  zb_put32(o, static_cast<uint32_t>(v >> 32));
}

inline std::string zb_deflate(std::string_view data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // erase, not resize: g++ 12 cannot tell the new size is smaller and warns
  // about the fill a growing resize would do.
  out.erase(z.total_out);
  deflateEnd(&z);
  return out;
}

// The Unicode path extra field (0x7075) naming the entry `unicode_name`.
inline std::string unicode_path_extra(std::string_view stored_name, std::string_view unicode_name) {
  std::string e;
  zb_put16(e, 0x7075);
  zb_put16(e, static_cast<uint32_t>(5 + unicode_name.size()));
  e.push_back(1);
  zb_put32(e, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(stored_name.data()), static_cast<uInt>(stored_name.size()))));
  e.append(unicode_name);
  return e;
}

inline std::string build_zip(const ZipPlan& plan) {
  std::string out, central;
  for (const ZipEntryPlan& e : plan.entries) {
    const std::string packed =
        e.raw_data ? *e.raw_data : e.method == 8 ? zb_deflate(e.data) : e.data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint64_t size = e.declared_size.value_or(e.data.size());
    const uint32_t attributes =
        e.attributes.value_or(e.name.ends_with('/') ? ((040755u << 16) | 0x10) : (0100644u << 16));
    const uint64_t offset = out.size();
    zb_put32(out, 0x04034b50);
    zb_put16(out, 20);
    zb_put16(out, e.flags);
    zb_put16(out, e.method);
    zb_put32(out, 0x00210000);  // 1980-01-01
    zb_put32(out, crc);
    zb_put32(out, static_cast<uint32_t>(packed.size()));
    zb_put32(out, static_cast<uint32_t>(size));
    zb_put16(out, static_cast<uint32_t>(e.name.size()));
    zb_put16(out, 0);
    out += e.name;
    out += packed;

    zb_put32(central, 0x02014b50);
    zb_put16(central, e.made_by);
    zb_put16(central, 20);
    zb_put16(central, e.flags);
    zb_put16(central, e.method);
    zb_put32(central, 0x00210000);
    zb_put32(central, crc);
    zb_put32(central, static_cast<uint32_t>(packed.size()));
    zb_put32(central, static_cast<uint32_t>(size));
    zb_put16(central, static_cast<uint32_t>(e.name.size()));
    zb_put16(central, static_cast<uint32_t>(e.central_extra.size()));
    zb_put16(central, 0);
    zb_put16(central, 0);
    zb_put16(central, 0);
    zb_put32(central, attributes);
    zb_put32(central, static_cast<uint32_t>(offset));
    central += e.name;
    central += e.central_extra;
  }
  const uint64_t cd_offset = out.size();
  out += central;
  const uint64_t count = plan.claimed_count.value_or(plan.entries.size());
  const bool zip64 = plan.zip64_end || count >= 0xFFFF;
  if (zip64) {
    const uint64_t at = out.size();
    zb_put32(out, 0x06064b50);
    zb_put64(out, 44);
    zb_put16(out, 45);
    zb_put16(out, 45);
    zb_put32(out, 0);
    zb_put32(out, 0);
    zb_put64(out, count);
    zb_put64(out, count);
    zb_put64(out, central.size());
    zb_put64(out, cd_offset);
    zb_put32(out, 0x07064b50);
    zb_put32(out, 0);
    zb_put64(out, at);
    zb_put32(out, 1);
  }
  zb_put32(out, 0x06054b50);
  zb_put16(out, 0);
  zb_put16(out, 0);
  zb_put16(out, zip64 ? 0xFFFF : static_cast<uint32_t>(count));
  zb_put16(out, zip64 ? 0xFFFF : static_cast<uint32_t>(count));
  zb_put32(out, static_cast<uint32_t>(central.size()));
  zb_put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd_offset));
  zb_put16(out, 0);
  return out;
}

}  // namespace orvane::testing
