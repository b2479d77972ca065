/* The floor of the Windows edition, run under wine as tarnis.exe is: only
 * the calls the job cannot do without.
 *
 *   floor_windows nochange SOURCE TARGET   scan only; exit 1 if any differ
 *   floor_windows copy     SOURCE TARGET   scan, then copy each file newer
 *                                          on the target into the source
 *
 * The scan lists TARGET with FindFirstFileExW (basic information, large
 * fetches) and asks GetFileAttributesExW of the source's file of the same
 * name. A copy reads the target's file, writes a temporary beside the
 * source's, gives it the target's dates and renames it over with
 * MoveFileExW. Paths are native ("Z:\\..."), ASCII names only. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static void die(const char *what, const wchar_t *name) {
  fprintf(stderr, "floor_windows: %s %ls: error %lu\n", what, name,
          (unsigned long)GetLastError());
  ExitProcess(2);
}

static char buffer[64 * 1024];

static void copy_one(const wchar_t *from, const wchar_t *to,
                     const wchar_t *temp) {
  HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, NULL,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (in == INVALID_HANDLE_VALUE) die("open", from);
  HANDLE out = CreateFileW(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) die("create", temp);
  for (;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, NULL)) die("read", from);
    if (got == 0) break;
    if (!WriteFile(out, buffer, got, &put, NULL) || put != got)
      die("write", temp);
  }
  FILETIME created, accessed, written;
  if (!GetFileTime(in, &created, &accessed, &written)) die("times of", from);
  if (!SetFileTime(out, NULL, &accessed, &written)) die("date", temp);
  CloseHandle(in);
  if (!CloseHandle(out)) die("close", temp);
  if (!MoveFileExW(temp, to, MOVEFILE_REPLACE_EXISTING)) die("rename", temp);
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 4 || (wcscmp(argv[1], L"nochange") != 0 &&
                    wcscmp(argv[1], L"copy") != 0)) {
    fprintf(stderr, "usage: floor_windows nochange|copy SOURCE TARGET\n");
    return 2;
  }
  const int copy = wcscmp(argv[1], L"copy") == 0;
  static wchar_t source[1024], target[1024], pattern[1024], temp[1024];
  if (swprintf(pattern, 1024, L"%ls\\*", argv[3]) < 0) die("long", argv[3]);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &found,
                                 FindExSearchNameMatch, NULL,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) die("list", argv[3]);
  long files = 0, differ = 0, copied = 0;
  do {
    if (found.cFileName[0] == L'.' ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      continue;
    ++files;
    if (swprintf(source, 1024, L"%ls\\%ls", argv[2], found.cFileName) < 0)
      die("long", argv[2]);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(source, GetFileExInfoStandard, &data))
      die("status", source);
    const LONG order =
        CompareFileTime(&found.ftLastWriteTime, &data.ftLastWriteTime);
    if (order == 0) continue;
    ++differ;
    if (!copy || order < 0) continue;
    if (swprintf(target, 1024, L"%ls\\%ls", argv[3], found.cFileName) < 0 ||
        swprintf(temp, 1024, L"%ls\\.floor~%ls", argv[2], found.cFileName) < 0)
      die("long", argv[2]);
    copy_one(target, source, temp);
    ++copied;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  if (copy) return 0;
  if (differ != 0)
    fprintf(stderr, "floor_windows: %ld of %ld files differ\n", differ, files);
  return differ != 0;
}
