#pragma once
// The controller's system symbol table, over the dynamic linker.
//
// symFindByName looks a name up among the global symbols of the process (the executable and
// every library loaded into the global scope), then among those of the library that holds this
// platform layer, so the layer's own exports are found even when that library was loaded with
// local scope. A function that is only ever looked up by name must be exported (extern "C",
// default visibility) and kept in the link: reference it from an object that is linked anyway.

// Symbol types are not tracked: every symbol found reports type 0.
using SYM_TYPE = unsigned char;

struct VxSymbolTable;
using SYMTAB_ID = VxSymbolTable*;

// The one system-wide table.
extern SYMTAB_ID sysSymTbl;

// 0 with *value set when the name is found, -1 when not (value untouched).
int symFindByName(SYMTAB_ID table, char const* name, char** value, SYM_TYPE* type);
