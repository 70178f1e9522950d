// The Accessibility reader: uniform element records (simplified role, short name, frame, a few states), the
// window walk `look` that numbers reportable elements through the element table `refs`, the element
// commands `where`/`at`/`reveal`/`focusEl`, and the click target the input observer reports. Failed reads
// count as missing values; only `look` raises `Fail`.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "mac_helper/state.h"

namespace kovtan::mac_helper {

extern const std::set<std::string> clickable;
extern const std::set<std::string> actionable;

AxValue attr(State& st, const Element& e, const std::string& name);
// A string, or a number's string form.
std::optional<std::string> str(State& st, const Element& e, const std::string& name);
std::optional<bool> boolAttr(State& st, const Element& e, const std::string& name);
Element element(const AxValue& v);
std::vector<Element> elements(const AxValue& v);
std::vector<Element> children(State& st, const Element& e);
std::optional<Rect> box(State& st, const Element& e);

std::string role(State& st, const Element& e);
// The simplified role of an Accessibility role and subrole.
std::string simplifiedRole(const std::optional<std::string>& axRole, const std::optional<std::string>& subrole);
bool editable(const std::string& role);
bool secret(State& st, const Element& e);
std::string name(State& st, const Element& e, const std::string& role);
Element clickTarget(State& st, const Element& e);
// The element record without "i"; null when the element has no frame.
Json describe(State& st, const Element& e);
Element elementAt(State& st, Point p);

// How long one command may spend on Accessibility reads: an application that does not answer (stopped, or
// stuck) costs a command at most this.
inline constexpr double kReadTimeLimit_s = 4.0;

// The platform's read deadline for as long as this lives: reads after it answer missing (platform.h).
class ReadBudget {
 public:
  ReadBudget(State& st, double seconds);
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;
  // True once the time is up or the process is asked to stop: what was read across that may be cut short.
  bool spent() const;
  double deadline_s() const { return deadline_s_; }

 private:
  State& st_;
  double deadline_s_;
};

struct LookLimits {
  int budget = 8000;                        // elements visited at most
  double time_limit_s = kReadTimeLimit_s;  // measured from just before the window element is looked up
};
// When the window's application does not answer within the time limit, the answer holds what was read (no
// element when not even the window was found) with "more" true: the window is not said to stay out of
// Accessibility for being slow.
Json look(State& st, uint32_t id, long long n, const LookLimits& limits = {});

// The element commands keep to kReadTimeLimit_s as well.
Json whereCmd(State& st, long long i);
Json atCmd(State& st, double x, double y);
bool revealCmd(State& st, long long i);
bool focusElCmd(State& st, long long i);

// The element of `refs` at a 1-based position, or null.
Element refAt(State& st, long long i);

}  // namespace kovtan::mac_helper
