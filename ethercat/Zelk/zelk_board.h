#pragma once
// Values fixed by the joint-board firmware: the guard word that must go with
// a multi-turn clear request, and the word the board answers once done.
#include <stdint.h>

constexpr uint16_t kZelkClearGuard = 0x5AA5;
constexpr uint16_t kZelkClearConfirm = 0xA55A;
