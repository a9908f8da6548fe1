#include "quarrystack/pkg/v1/types/types.h"
