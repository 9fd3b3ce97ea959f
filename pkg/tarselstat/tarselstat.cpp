/*
 * Defines the interfaces' virtual destructors and the writer that fills a string.
 */
#include "pkg/tarselstat/tarselstat.h"

namespace quillon::tarselstat {

Writer::~Writer() = default;
ACL::~ACL() = default;
Stat::~Stat() = default;

base::Error BufferWriter::Write(std::string_view bytes) {
  // Existing contents stay; repeated writes accumulate.
  out_.append(bytes);
  return {};
}

}  // namespace quillon::tarselstat
