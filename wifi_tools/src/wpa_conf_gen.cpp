#include "wpa_conf_gen.h"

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
          "   -o --output      the wpa config file where to save.\n",
          out);
    fflush(out);
}

static int open_failed(FILE *err, const std::string &path)
{
    fprintf(err, "open %s failed!!!\n", path.c_str());
    fflush(err);
    return WPA_CONF_GEN_EXIT_FAILED;
}

static int run(int argc, char **argv, FILE *out, FILE *err)
{
    static const option LONG_OPTIONS[] = {
        {"input", required_argument, nullptr, 'i'},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char *prog = argc > 0 && argv[0] ? argv[0] : "wpa_conf_gen";
    std::string input;
    std::string output;
    optind = 0;  // a fresh scan of this vector, whatever an earlier call left behind
    int opt;
    while ((opt = getopt_long(argc, argv, "i:o:h", LONG_OPTIONS, nullptr)) != -1) {
        if ((opt != 'i' && opt != 'o') || strlen(optarg) >= WPA_CONF_GEN_PATH_MAX) {
            usage(out, prog);
            return WPA_CONF_GEN_EXIT_FAILED;
        }
        (opt == 'i' ? input : output) = optarg;
    }

    std::string text;
    if (file_read_all(input.c_str(), &text) != FILE_OK) return open_failed(err, input);
    wifi_conf conf;
    wifi_file_parse(text.data(), text.size(), &conf);

    if (file_write_whole(output.c_str(), wpa_conf_render(conf), OUTPUT_MODE) != FILE_OK)
        return open_failed(err, output);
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
