// The start of the run, the environment and command-line blocks and the
// version word, the same on every system.

#include <cstdlib>
#include <cstring>

#include "platform/core.h"

namespace {

bool gStarted = false;
char* gEnvironmentBlock = nullptr;
const char* gCommandLine = nullptr;

}  // namespace

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsSwitch(char c) { return c == '/' || c == '-'; }

// True when `word` is a switch and letters whose first letter with a value
// (S, T, J, N) is its last: what follows is that letter's value.
bool EndsAtItsValueLetter(const char* word, const char* end) {
  if (word == end || !IsSwitch(*word)) return false;
  for (const char* p = word + 1; p < end; ++p) {
    if (std::strchr("SsTtJjNn", *p) != nullptr) return p + 1 == end;
  }
  return false;
}

// Copies argument `arg` into `out` so that the option parser reads it as
// the shell delivered it: blanks inside it belong to the value they stand in
// ('-sMy Work', or 'My Work' after '-s') and are put in double quotes, as a
// single command line would hold them. Blanks before a switch character, or
// between a letter and its value, still separate ('-a -v', '-s work').
// Returns the end of what was written: at most three bytes per byte of
// `arg`.
char* PutArgument(char* out, const char* arg) {
  const char* end = arg + std::strlen(arg);
  const char* first = arg;
  while (first < end && IsBlank(*first)) ++first;
  const char* last = end;
  while (last > first && IsBlank(last[-1])) --last;
  for (const char* p = arg; p < first; ++p) *out++ = *p;
  bool quoted = false;   // inside the argument's own quotes
  bool inValue = false;  // the current word is a value
  const char* word = first;
  for (const char* p = first; p < last;) {
    if (quoted || !IsBlank(*p)) {
      if (*p == '"') quoted = !quoted;
      *out++ = *p++;
      continue;
    }
    const char* next = p;
    while (IsBlank(*next)) ++next;  // `last` is no blank
    bool separates = IsSwitch(*next);
    if (!separates && !inValue && EndsAtItsValueLetter(word, p)) {
      separates = true;
      inValue = true;
    } else {
      inValue = !separates;
    }
    if (!separates) *out++ = '"';
    while (p < next) *out++ = *p++;
    if (!separates) *out++ = '"';
    word = next;
  }
  for (const char* p = last; p < end; ++p) *out++ = *p;
  return out;
}

// The blocks from the system's own command line and environment.
bool StartFromNative() {
  char* tail = nullptr;
  char* environment = nullptr;
  if (!os::NativeCommandLine(&tail, &environment)) return false;
  std::size_t environmentSize = 1;
  for (const char* e = environment; *e != '\0'; e += std::strlen(e) + 1)
    environmentSize += std::strlen(e) + 1;
  const std::size_t tailSize = std::strlen(tail) + 1;
  // The program's name is not needed: an empty one stands for it.
  char* block = static_cast<char*>(std::malloc(environmentSize + 1 + tailSize));
  std::free(gEnvironmentBlock);
  gEnvironmentBlock = block;
  gCommandLine = nullptr;
  if (block != nullptr) {
    std::memcpy(block, environment, environmentSize);
    block[environmentSize] = '\0';
    gCommandLine = block + environmentSize;
    std::memcpy(block + environmentSize + 1, tail, tailSize);
  }
  std::free(tail);
  std::free(environment);
  return true;
}

// The blocks from the arguments and environment given to main.
void StartFromArguments(int argc, char** argv, char** envp) {
  std::size_t size = 1;  // the empty string that ends the environment
  if (envp != nullptr) {
    for (char** e = envp; *e != nullptr; ++e) {
      if (**e != '\0') size += std::strlen(*e) + 1;
    }
  }
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  size += std::strlen(program) + 1;
  for (int i = 1; i < argc; ++i) size += 3 * std::strlen(argv[i]) + 1;
  size += 1;

  char* block = static_cast<char*>(std::malloc(size));
  std::free(gEnvironmentBlock);
  gEnvironmentBlock = block;
  gCommandLine = nullptr;
  if (block == nullptr) return;
  char* p = block;
  if (envp != nullptr) {
    for (char** e = envp; *e != nullptr; ++e) {
      // An empty string inside would end the block early.
      if (**e == '\0') continue;
      const std::size_t length = std::strlen(*e) + 1;
      std::memcpy(p, *e, length);
      p += length;
    }
  }
  *p++ = '\0';
  gCommandLine = p;
  const std::size_t programLength = std::strlen(program) + 1;
  std::memcpy(p, program, programLength);
  p += programLength;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) *p++ = ' ';
    p = PutArgument(p, argv[i]);
  }
  *p = '\0';
}

}  // namespace

void PlatformStart(int argc, char** argv, char** envp) {
  os::Start(FlushScreen);
  gStarted = true;
  if (!StartFromNative()) StartFromArguments(argc, argv, envp);
}

void PlatformStartFromArguments(int argc, char** argv, char** envp) {
  os::Start(FlushScreen);
  gStarted = true;
  StartFromArguments(argc, argv, envp);
}

USHORT DosGetEnv(const char** environment, const char** commandLine) {
  if (gEnvironmentBlock == nullptr)
    return gStarted ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
  if (environment != nullptr) *environment = gEnvironmentBlock;
  if (commandLine != nullptr) *commandLine = gCommandLine;
  return NO_ERROR;
}

USHORT DosGetVersion(USHORT* version) {
  if (version == nullptr) return ERROR_INVALID_PARAMETER;
  *version = 0x1400;
  return NO_ERROR;
}

const char* EditionName() { return os::EditionName(); }

bool SlashSeparatesDirectories() { return os::NativeSeparator() == '/'; }

bool VariableNamesAnyCase() { return os::VariableNamesAnyCase(); }
