/*
 * Turns the command line into StartOptions and tells the caller how parsing ended.
 * ParseCommandLine takes options in order and writes each into `opts` as it is met, so those
 * before a bad one stay set. It returns -1 when all arguments were accepted, 0 after printing help
 * or the version, and kUsageError after a complaint and the usage text.
 */
#include "main/command_line.h"

#include <errno.h>
#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace velk {

namespace {

const struct option kLongOptions[] = {
    {"background", no_argument, nullptr, 'b'},
    {"config-dir", required_argument, nullptr, 'c'},
    {"debug", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"log-level", required_argument, nullptr, 'l'},
    {"storage-dir", required_argument, nullptr, 's'},
    {"storage_dir", required_argument, nullptr, 's'},  // the spelling the usage text shows
    {"version", no_argument, nullptr, 'v'},  // -V as well
    {nullptr, 0, nullptr, 0},
};

// Accepts a whole decimal number that fits an int: "7" passes, while "", "7x" and an overflowing
// number fail and leave *level unchanged.
bool ParseLevel(const char* text, int* level) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *level = static_cast<int>(v);
  return true;
}

}  // namespace

std::string WithOneTrailingSlash(const std::string& dir) {
  size_t end = dir.find_last_not_of('/');
  // Reached for an empty text as well as for slashes only; both give "/". Otherwise "conf" and
  // "conf//" both become "conf/".
  if (end == std::string::npos) return "/";
  return dir.substr(0, end + 1) + "/";
}

void PrintUsage(const char* argv0) {
  fprintf(stderr, "Usage %s\n", argv0);
  fprintf(stderr, " Arguments:\n");
  fprintf(stderr, "    -b --background     Run as daemon, and put log to syslog.\n");
  fprintf(stderr,
          "    -c --config-dir     Specify the path where to find the config files.(default:/etc/%s_conf/)\n",
          kProgramName);
  fprintf(stderr, "    -d --debug          Debug mode, the same with --log-level 7(default: disable).\n");
  fprintf(stderr, "    -h --help           Print this help.\n");
  fprintf(stderr, "    -l --log-level      Set log level(it should between 0-7, and 7 is debug).\n");
  fprintf(stderr, "    -s --storage_dir    Specify the path to store data files.(default: /data/%s/).\n",
          kProgramName);
  fprintf(stderr, "    -v --version        Show version info.\n");
  fprintf(stderr, "    -V                  Show version info, as -v.\n");
}

int ParseCommandLine(int argc, char** argv, StartOptions* opts) {
  opts->argc = argc;
  opts->argv = argv;
  const char* argv0 = argc > 0 && argv[0] ? argv[0] : kProgramName;
  optind = 0;  // full re-initialisation of getopt's state
  for (;;) {
    int c = getopt_long(argc, argv, opts->optionString.c_str(), kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'b':
        opts->background = true;
        break;
      case 'c':
        // File names are appended directly to this directory, so it must end in a slash.
        opts->configDir = WithOneTrailingSlash(optarg);
        break;
      case 'd':
        // The later option wins: "-d -l 3" gives 3, "-l 3 -d" gives 7.
        opts->logLevel = 7;
        break;
      case 'h':
        PrintUsage(argv0);
        // Ends parsing at once; options after it are not checked.
        return 0;
      case 'l':
        if (!ParseLevel(optarg, &opts->logLevel)) {
          fprintf(stderr, "%s: invalid log level '%s', expected a decimal number\n", argv0, optarg);
          PrintUsage(argv0);
          return kUsageError;
        }
        break;
      case 's':
        opts->storageDir = optarg;
        break;
      case 'v':
      case 'V':
        printf("%s Version: %s\r\n", argv0, kProgramVersion);
        return 0;
      default:  // getopt_long has complained already
        PrintUsage(argv0);
        return kUsageError;
    }
  }
  // Words that belong to no option are refused, such as "foo" in "-b foo".
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument '%s'\n", argv0, argv[optind]);
    PrintUsage(argv0);
    return kUsageError;
  }
  return -1;
}

}  // namespace velk
