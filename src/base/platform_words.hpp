// The words that name the user's computer in the system's French texts. The application
// was written for macOS, where a text says "ce Mac"; elsewhere the same text names the
// computer, and the edition "for Mac" is the one for the system it runs on. Macros rather
// than constants so that the texts stay string literals, joined at compile time into the
// constexpr messages that tests and callers compare byte for byte.
// Callers: every module whose messages mention the computer.
// Thread-safety: compile-time text only.
#pragma once

#ifdef __APPLE__
#define TESSERA_THIS_COMPUTER "ce Mac"
#define TESSERA_THE_COMPUTER "le Mac"
#define TESSERA_OF_THE_COMPUTER "du Mac"
#define TESSERA_COMPUTER "Mac"
#define TESSERA_SYSTEM "Mac"
#else
#define TESSERA_THIS_COMPUTER "cet ordinateur"
#define TESSERA_THE_COMPUTER "l'ordinateur"
#define TESSERA_OF_THE_COMPUTER "de l'ordinateur"
#define TESSERA_COMPUTER "ordinateur"
#define TESSERA_SYSTEM "Linux"
#endif
