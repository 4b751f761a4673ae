#pragma once
// The current date as security tokens keep their password dates: days since 1899-12-30 00:00 UTC,
// the fraction giving the time of day (so 1900-01-01 is day 2 and 1970-01-01 is day 25569).

// Stores the current date, read from the system clock, in `date`.
void CurrentTime(double& date);
