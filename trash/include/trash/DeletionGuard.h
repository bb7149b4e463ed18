#pragma once
// The deletion guard: every rule that decides whether an item may be moved to the
// Trash. Its declarations are split along its seams; this header brings them together.
#include "trash/DeletionGuardPaths.h"
#include "trash/DeletionGuardRules.h"
#include "trash/DeletionGuardChecks.h"
