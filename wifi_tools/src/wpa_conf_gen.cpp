#include "wpa_conf_gen.h"

#include <errno.h>
#include <getopt.h>
#include <string.h>

#include <new>
#include <string>

#include "file_io.h"
#include "wifi_file.h"
#include "wpa_conf.h"

// The configuration holds the passphrase: only its owner may read it.
static const mode_t OUTPUT_MODE = 0600;

static void usage(FILE *out, const char *prog)
{
    fprintf(out, "Usage: %s -i[file] -o[file]\n", prog);
    fputs("  arguments:\n"
          "   -h --help        print this help.\n"
          "   -i --input       the wifi config file path.\n"
          "   -o --output      the wpa config file where to save.\n"
          "   -V --version     print the version.\n"
          "  exit status: 0 written, 255 usage, a file that cannot be opened, or no network in the input\n",
          out);
    fflush(out);
}

static int open_failed(FILE *err, const std::string &path, int error)
{
    fprintf(err, "open %s failed!!!\n", path.c_str());
    if (error != 0) fprintf(err, "wpa_conf_gen: %s: %s\n", path.c_str(), strerror(error));
    fflush(err);
    return WPA_CONF_GEN_EXIT_FAILED;
}

static int refused(FILE *err, const char *fmt, const char *arg)
{
    fputs("wpa_conf_gen: ", err);
    fprintf(err, fmt, arg);
    fputs("; nothing written\n", err);
    fflush(err);
    return WPA_CONF_GEN_EXIT_FAILED;
}

static int run(int argc, char **argv, FILE *out, FILE *err)
{
    static const option LONG_OPTIONS[] = {
        {"input", required_argument, nullptr, 'i'},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char *prog = argc > 0 && argv[0] ? argv[0] : "wpa_conf_gen";
    std::string input;
    std::string output;
    optind = 0;  // a fresh scan of this vector, whatever an earlier call left behind
    int opt;
    opterr = 0;  // the usage says it all
    while ((opt = getopt_long(argc, argv, ":i:o:hV", LONG_OPTIONS, nullptr)) != -1) {
        if (opt == 'V') {
            fprintf(out, "%s\n", WPA_CONF_GEN_VERSION);
            fflush(out);
            return WPA_CONF_GEN_EXIT_OK;
        }
        if (opt == 'h') {
            usage(out, prog);
            return WPA_CONF_GEN_EXIT_FAILED;
        }
        if (opt != 'i' && opt != 'o') {
            // optopt names a short option; an unknown long one, or one missing its value, is the word just read
            if (opt == ':' || !optopt)
                fprintf(err, "wpa_conf_gen: %s '%s'\n", opt == ':' ? "no value for" : "unknown option", argv[optind - 1]);
            else
                fprintf(err, "wpa_conf_gen: unknown option '-%c'\n", optopt);
            usage(err, prog);
            return WPA_CONF_GEN_EXIT_FAILED;
        }
        if (strlen(optarg) >= WPA_CONF_GEN_PATH_MAX) {
            fprintf(err, "wpa_conf_gen: the path of -%c is longer than %d bytes\n", opt, WPA_CONF_GEN_PATH_MAX - 1);
            usage(err, prog);
            return WPA_CONF_GEN_EXIT_FAILED;
        }
        (opt == 'i' ? input : output) = optarg;
    }
    if (input.empty()) return refused(err, "%s", "no input file (-i FILE)");
    if (output.empty()) return refused(err, "%s", "no output file (-o FILE)");

    std::string text;
    errno = 0;
    if (file_read_all(input.c_str(), &text) != FILE_OK) return open_failed(err, input, errno);
    wifi_conf conf;
    wifi_file_parse(text.data(), text.size(), &conf);
    // A file without a network name would become an open network that joins nothing: a damaged
    // or wrong input file, not a configuration.
    if (!conf.has_ssid || conf.ssid.empty()) return refused(err, "%s has no ssid=\"NAME\" line", input.c_str());

    errno = 0;
    if (file_write_whole(output.c_str(), wpa_conf_render(conf), OUTPUT_MODE) != FILE_OK)
        return open_failed(err, output, errno);
    std::string summary = wpa_conf_summary(conf);
    fwrite(summary.data(), 1, summary.size(), out);
    fflush(out);
    return WPA_CONF_GEN_EXIT_OK;
}

int wpa_conf_gen_main(int argc, char **argv, FILE *out, FILE *err)
{
    try {
        return run(argc, argv, out, err);
    } catch (const std::bad_alloc &) {
        // Nothing is written when the values cannot be held.
        fputs("out of memory\n", err);
        return WPA_CONF_GEN_EXIT_FAILED;
    }
}
