#pragma once
// Enrolment with the portal: by one-time code, by sign-in, or with a browser sign-in's token.

#include "agent/src/enroll/answers.hpp"
#include "agent/src/enroll/asker.hpp"
#include "agent/src/enroll/errors.hpp"
#include "agent/src/enroll/facts.hpp"
#include "agent/src/enroll/finish.hpp"
#include "agent/src/enroll/login.hpp"
#include "agent/src/enroll/plan.hpp"
#include "agent/src/enroll/token.hpp"
