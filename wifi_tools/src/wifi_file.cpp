/*
 * Picks the known keys out of the Wi-Fi file's text. wifi_file_parse walks the lines,
 * wifi_file_line matches each against KEY_TABLE and cuts out the value, and row_of leads from the
 * returned key back to the row whose member pointers name the field and flag to set.
 */
#include "wifi_file.h"

#include "wifi_text.h"

namespace {

struct key_row {
    const char *key;
    size_t cut;  // bytes dropped at the end of the value besides the line's last byte
    wifi_key id;
    std::string wifi_conf::*value;
    bool wifi_conf::*seen;
};

// In lookup order.
const key_row KEY_TABLE[] = {
    {"ssid=\"", 1, WIFI_KEY_SSID, &wifi_conf::ssid, &wifi_conf::has_ssid},
    {"psk=\"", 1, WIFI_KEY_PSK, &wifi_conf::psk, &wifi_conf::has_psk},
    {"key_mgmt=", 0, WIFI_KEY_KEY_MGMT, &wifi_conf::key_mgmt, &wifi_conf::has_key_mgmt},
};

const key_row *row_of(wifi_key id)
{
    for (const key_row &row : KEY_TABLE) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

}  // namespace

wifi_key wifi_file_line(const char *line, size_t len, bool ended, std::string *value)
{
    text_span text{line, len};
    // The line's length as the file holds it, its newline included.
    size_t full = len + (ended ? 1 : 0);
    for (const key_row &row : KEY_TABLE) {
        text_span key = span_of(row.key);
        if (!span_starts_with(text, key)) continue;
        // For ssid="abc" with its newline, full is 11 and drop is 6 + 1 + 1 = 8, leaving abc. The
        // comparison below keeps the unsigned subtraction from wrapping on short lines.
        size_t drop = key.len + row.cut + 1;
        if (full > drop)
            value->assign(line + key.len, full - drop);
        else
            value->clear();
        return row.id;
    }
    return WIFI_KEY_NONE;
}

void wifi_file_parse(const char *data, size_t len, wifi_conf *conf)
{
    line_reader r;
    line_reader_init(&r, data, len);
    text_span line;
    bool ended;
    std::string value;
    while (line_reader_next(&r, &line, &ended)) {
        const key_row *row = row_of(wifi_file_line(line.data, line.len, ended, &value));
        if (!row) continue;
        // Keys that do not occur leave their fields in conf as the caller passed them.
        conf->*row->value = value;
        conf->*row->seen = true;
    }
}
