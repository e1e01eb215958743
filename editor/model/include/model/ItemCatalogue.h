// The fixed names of the adjustment items in English and Japanese.
#pragma once

#include "model/AdjustmentRecord.h"

// ItemNames[language][item]; language 0 English, 1 Japanese. The texts are
// UTF-8 and constant for the life of the program.
extern const char* const ItemNames[LanguageCount][ItemCount];

// True for the items the camera keeps for itself: those whose English name
// is "???" or "!?". Callers pass an index from 0 to ItemCount - 1.
bool IsReservedItem(int item);
