// The C run time's broken-down time as the Env's calendar fields.
#ifndef VEXA_PORT_CALENDAR_FIELDS_H_
#define VEXA_PORT_CALENDAR_FIELDS_H_

#include <ctime>

#include "port/env.h"

namespace vexa::port {

inline CivilTime FromTm(const struct tm& fields) {
  CivilTime out;
  out.year = fields.tm_year + 1900;
  out.month = fields.tm_mon + 1;
  out.day = fields.tm_mday;
  out.hour = fields.tm_hour;
  out.minute = fields.tm_min;
  out.second = fields.tm_sec;
  return out;
}

}  // namespace vexa::port

#endif  // VEXA_PORT_CALENDAR_FIELDS_H_
