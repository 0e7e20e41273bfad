#pragma once
#include "src/formats/XMLNode.h"
