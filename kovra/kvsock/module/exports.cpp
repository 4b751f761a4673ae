// The module's exported entry points live in the core library; this file only gives the
// shared library a translation unit of its own.
