/*
 * Base answers for an object that knows no values or actions: each lookup returns a failed Result
 * carrying the requested name instead of throwing, and ignores the value or parameters passed with
 * it.
 */
#include "kestrawl/object.h"

namespace kestrawl {

KestrawlObject::KestrawlObject() = default;
KestrawlObject::~KestrawlObject() = default;

Result<void> KestrawlObject::setValue(const std::string& name, const KWAny&) {
  return Result<void>::failure("unknown value: " + name);
}

Result<KWAny> KestrawlObject::getValue(const std::string& name) {
  return Result<KWAny>::failure("unknown value: " + name);
}

Result<KWAny> KestrawlObject::callAction(const std::string& name, const KWAnyMap&) {
  return Result<KWAny>::failure("unknown action: " + name);
}

void KestrawlObject::registerEvent(const std::string& event, const KWAnyMap& schema) { declareEvent(event, schema); }

}  // namespace kestrawl
