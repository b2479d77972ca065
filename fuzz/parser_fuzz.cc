// Options from a fuzzed command line and TARNIS value, read as the driver
// reads them. Input: the variable's value, a zero byte, the command line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options/parser.h"

namespace {

// The search covers the whole field, so a terminator in its last byte still passes, and a field
// without one aborts the run.
void CheckField(const char* field) {
  if (std::memchr(field, '\0', kTextFieldSize) == nullptr) std::abort();
}

void CheckSwitch(std::int16_t value) {
  if (value != 0 && value != 1) std::abort();
}

}  // namespace

// libFuzzer calls this many times in one process, so each input gets its own record, and an abort
// is how a broken rule is reported.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  std::string value = "TARNIS=" + input.substr(0, split);
  // Without a zero byte the whole input is the variable's value and the command line is empty;
  // 'a', a zero byte and '-b' give TARNIS=a and the line '-b'.
  std::string line = split == std::string::npos ? "" : input.substr(split + 1);
  line.erase(std::find(line.begin(), line.end(), '\0'), line.end());
  std::string name = "tarnis";
  char* argv[] = {name.data(), line.data(), nullptr};
  char* envp[] = {value.data(), nullptr};
  PlatformStart(2, argv, envp);

  static char buffer[kTextFieldSize + 1];
  SyncOptions options = kDefaultOptions;
  // This comes before GetEnvValue, which searches the environment block remembered here.
  const char* tail = GetArgumentTail();
  if (tail != nullptr) ParseOptions(tail, options);
  // A long option found is a whole word of the text, within it.
  std::size_t longLength = 0;
  const char* word =
      tail == nullptr ? nullptr : LongOptionIn(tail, &longLength);
  // Two dashes and a letter make three characters the shortest possible word.
  if (word != nullptr &&
      (word < tail || word + longLength > tail + std::strlen(tail) ||
       longLength < 3 || word[0] != '-' || word[1] != '-'))
    std::abort();
  bool tooLong = false;
  const std::size_t copied =
      GetEnvValue("TARNIS", buffer, kTextFieldSize, &tooLong);
  if (copied > kTextFieldSize || buffer[copied] != '\0') std::abort();
  if (!tooLong) ParseOptions(buffer, options);

  CheckField(options.sourceList);
  CheckField(options.targetList);
  CheckField(options.journalName);
  CheckField(options.excludeList);
  for (std::int16_t s :
       {options.ask, options.fetchNew, options.beep, options.visualize,
        options.useEnvironment, options.quiet, options.help, options.license,
        options.updateSource, options.updateTarget, options.journal,
        options.journalAppend, options.fullJournal})
    CheckSwitch(s);
  // J and N both set journal, so no option text can ask for appending without a journal.
  if (options.journalAppend != 0 && options.journal == 0) std::abort();
  FlushScreen();
  return 0;
}
