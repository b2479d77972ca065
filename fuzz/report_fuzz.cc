// The report line on fuzzed fields and a fuzzed path of up to 255 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The fixed fields take 13 bytes: 1 for the kind, 2 for the date, 2 for the time and 8 for the
  // size. The path is what follows.
  if (size < 13) return 0;
  const auto kind = static_cast<CopyKind>(data[0] % 3);
  const FDATE date{static_cast<USHORT>(data[1] | (data[2] << 8))};
  const FTIME time{static_cast<USHORT>(data[3] | (data[4] << 8))};
  std::int64_t sizeField = 0;
  std::memcpy(&sizeField, data + 5, sizeof sizeField);
  char path[256];
  std::size_t length = size - 13 < 255 ? size - 13 : 255;
  std::memcpy(path, data + 13, length);
  path[length] = '\0';
  // The path may hold a zero byte; measured again, the length covers only what the formatter sees
  // as a string.
  length = std::strlen(path);

  char line[kReportLineSize];
  const std::size_t written =
      FormatReportLine(line, kind, time, date, sizeField, path);
  if (written == 0 || written >= kReportLineSize) std::abort();
  if (std::strlen(line) != written) std::abort();
  // The path must stand uncut from column 12, and the line must end in the six characters of "
  // bytes".
  if (std::memcmp(line + 12, path, length) != 0) std::abort();
  if (std::strcmp(line + written - 6, " bytes") != 0) std::abort();
  return 0;
}
