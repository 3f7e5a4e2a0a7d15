// Status words: the table that maps each word to a (state, scene) pair, the split of a status
// text into its word and alarm parameters, and what a word does to the scene machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class sm;

struct status_row {
    const char *word;
    int32_t state;
    int32_t scene;
};

extern const status_row status_table[];
extern const size_t status_table_size;

// The first row whose word equals word, or none.
const status_row *find_status(const std::string &word);

struct status_params {
    std::string word;
    int64_t alarm_time = 0;  // seconds
    int32_t volume = 3;
};

// "word" or "word,<time>,<volume>": with two or more commas the word ends at the first comma,
// the time is the decimal number at the start of the text between the first and the last comma
// and the volume the one after the last comma (no digits read as 0; out of range saturates).
status_params parse_status_params(const char *text, size_t length);

// Applies a status word to the scene machine: leaving silent mode, the joining flash, the alarm
// start and stop, then the table lookup. Returns 1 when a scene was entered, else 0.
int apply_status_word(sm &machine, const status_params &params);
