/* The Earthworm utility layer in one include. */
#ifndef EW_H
#define EW_H
#include "ew_logit.h"
#include "ew_params.h"
#include "ew_time.h"
#include "ew_trace.h"
#include "ew_transport.h"
#endif
