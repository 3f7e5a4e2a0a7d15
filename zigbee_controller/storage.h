// Entry-list document: one JSON object of named lists and values shared by several modules, kept
// in memory and saved whole to "ostrel.info" in the data directory after each change.
#pragma once

#include <cJSON.h>

#define STORAGE_ENTRY_LIST_FILE "ostrel.info"

// File helpers of the document. storage_writeFile replaces the file atomically under an exclusive
// advisory lock: 0 when every byte reached the file, else -1 (the old file then stays whole).
int storage_writeFile(const char *pcPath, const char *pcData, int iLen);
// With *ppcBuf set, reads *piLen bytes into it; with *ppcBuf NULL, reads the whole file into a new
// NUL-terminated buffer handed back in *ppcBuf with its size in *piLen (caller frees). 0 or -1.
int storage_readFile(const char *pcPath, char **ppcBuf, int *piLen);

int storage_entry_list_load(void);
int storage_entry_list_init(void);
int storage_entry_list_save(void);
int storage_entry_add_item(const char *pcName, const char *pcText);
int storage_entry_add_mem_item(const char *pcName, cJSON *psValue);
int storage_entry_replace_item(const char *pcName, cJSON *psValue);
int storage_entry_get_itemNum(const char *pcName, int iDefault);
cJSON *storage_entry_get_itemObject(const char *pcName);
int storage_entry_del_item(const char *pcName);
int storage_entry_list_add(const char *pcListName, const cJSON *psItem);
int storage_entry_list_del(const char *pcListName, const char *pcItemName, const char *pcItemValue);
cJSON *storage_entry_list_query_string(const char *pcListName, const char *pcItemName,
                                       const char *pcItemValue);

// Drops the in-memory document without saving (tests and a factory clean start from nothing).
void storage_entry_list_reset(void);
