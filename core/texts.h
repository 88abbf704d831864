// The notice and licence texts, kept scrambled in the program image.
#pragma once
#include <functional>

// Unscrambles the text into a fresh buffer (77 bytes for the notice, 15422
// for the licence), turns carriage returns into spaces, hands the text to
// use, then zeroes and frees the buffer.
void with_notice_text(const std::function<void(const char*)>& use);
void with_licence_text(const std::function<void(const char*)>& use);
