// tze.h: umbrella header of the libtze support core (result codes, text, formatting, log, varints, UUIDs).
// Include this, or the single headers it lists, from any subsystem that uses the TZS_ support routines.
#pragma once

#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_format.h"
#include "tze/tze_string.h"
#include "tze/tze_uuid.h"
#include "tze/tze_varint.h"
