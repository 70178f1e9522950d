#include "mac_helper/x11/keycode_pool.h"

#include <X11/Xlib.h>

#include <algorithm>

#include "common/clock.h"
#include "mac_helper/x11/helper_presence.h"
#include "mac_helper/x11/read_receipts.h"
#include "mac_helper/x11/root_words.h"
#include "mac_helper/x11/server_grab.h"

namespace kovtan::mac_helper::x11 {
namespace {

// The record's property on the root window: CARDINAL, six numbers per keycode (keycode, holder, the unread
// windows of its two levels, the symbols of its two levels).
const char* const kRecordName = "_KOVTAN_BORROWED_KEYCODES";
constexpr int kEntryWords = 6;

}  // namespace

KeycodePool::KeycodePool(Display* dpy, ReadReceipts& receipts, HelperPresence& presence)
    : dpy_(dpy), receipts_(receipts), presence_(presence), me_(presence.id()) {
  recordAtom_ = XInternAtom(dpy_, kRecordName, False);
  XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
}

bool KeycodePool::recordNames(Display* dpy, unsigned long holder) {
  const std::vector<unsigned long> words = readRootWords(dpy, XInternAtom(dpy, kRecordName, False)).words;
  for (std::size_t i = 1; i < words.size(); i += kEntryWords)
    if (words[i] == holder) return true;
  return false;
}

KeycodePool::~KeycodePool() {
  if (!givenBack_) giveBack(kovtan::clock().monotonic_s());
}

bool KeycodePool::settled(const Use& u) { return !u.window || receipts_.read(u.window, u.mark); }

bool KeycodePool::canSettle(const Use& u) { return u.window && receipts_.canAnswer(u.window); }

void KeycodePool::readKeymap() {
  if (keymapAt_ && *keymapAt_ == receipts_.mappingChanges()) return;
  keymapAt_ = receipts_.mappingChanges();
  keymap_.clear();
  per_ = 0;
  int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* map = count > 0 ? XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), count, &per_) : nullptr;
  if (!map) return;
  keymap_.assign(map, map + static_cast<std::size_t>(count) * static_cast<std::size_t>(std::max(per_, 0)));
  XFree(map);
}

std::vector<KeycodePool::Entry> KeycodePool::readRecord() {
  const RootWords record = readRootWords(dpy_, recordAtom_);
  const std::vector<unsigned long>& w = record.words;
  std::vector<Entry> out;
  for (std::size_t i = 0; i + kEntryWords <= w.size(); i += kEntryWords)
    out.push_back(Entry{w[i], w[i + 1], {w[i + 2], w[i + 3]}, {w[i + 4], w[i + 5]}});
  // Words past the last whole entry, or a property of another form: the record is written anew.
  recordMalformed_ = record.present && (w.empty() || w.size() % kEntryWords != 0);
  return out;
}

void KeycodePool::writeRecord(const std::vector<Entry>& record) {
  std::vector<unsigned long> words;
  for (const Entry& e : record)
    words.insert(words.end(), {e.keycode, e.holder, e.windows[0], e.windows[1], e.syms[0], e.syms[1]});
  writeRootWords(dpy_, recordAtom_, words);
}

bool KeycodePool::alive(unsigned long holder) { return holder == me_ || presence_.alive(holder); }

// A borrowed keycode reads back as its two levels, repeated for the second group, and nothing else.
bool KeycodePool::bears(const Entry& e) const {
  if (!e.syms[0] || per_ < 2 || e.keycode < static_cast<unsigned long>(minKeycode_) ||
      e.keycode > static_cast<unsigned long>(maxKeycode_))
    return false;
  const unsigned long want[2] = {e.syms[0], e.syms[1] ? e.syms[1] : e.syms[0]};
  const unsigned long* row = &keymap_[(e.keycode - static_cast<unsigned long>(minKeycode_)) * static_cast<unsigned long>(per_)];
  if (row[0] != want[0] || row[1] != want[1]) return false;
  for (int i = 2; i < per_; ++i)
    if (row[i] != NoSymbol && row[i] != want[i % 2]) return false;
  return true;
}

void KeycodePool::reconcile(std::vector<Entry>& record, bool takeUnread) {
  // Entries the keymap does not bear out (a keycode given back already, changed by someone else, or never
  // borrowed at all), and second entries for one keycode, go; their keycodes are left as they are.
  const std::size_t read = record.size();
  std::vector<unsigned long> seen;
  std::erase_if(record, [&](const Entry& e) {
    if (std::find(seen.begin(), seen.end(), e.keycode) != seen.end() || !bears(e)) return true;
    seen.push_back(e.keycode);
    return false;
  });
  bool changed = record.size() != read || recordMalformed_;
  auto entryOf = [&](unsigned keycode) {
    return std::find_if(record.begin(), record.end(), [&](const Entry& e) { return e.keycode == keycode; });
  };
  // Ours still: the record names us, for what we put there.
  std::erase_if(loans_, [&](const Loan& l) {
    auto e = entryOf(l.keycode);
    return e == record.end() || e->holder != me_ || e->syms[0] != l.syms[0] || e->syms[1] != l.syms[1];
  });
  for (auto e = record.begin(); e != record.end();) {
    if (alive(e->holder)) {
      ++e;
      continue;
    }
    const auto keycode = static_cast<unsigned>(e->keycode);
    Loan loan(keycode);
    loan.syms[0] = e->syms[0];
    loan.syms[1] = e->syms[1];
    bool unread = false;
    for (int level : {0, 1}) {
      unsigned long window = e->windows[level];
      if (window && window != presence_.window() && receipts_.exists(window)) {
        // A ping now comes after the events its last holder sent.
        loan.uses[level] = Use{window, receipts_.sent(window), kovtan::clock().monotonic_s()};
        unread = true;
      }
    }
    if (unread && !takeUnread) {
      ++e;
      continue;
    }
    e->holder = me_;
    loans_.push_back(loan);
    changed = true;
    ++e;
  }
  if (changed) writeRecord(record);
}

std::optional<KeycodePool::Cell> KeycodePool::keyboardCell(unsigned long keysym, const std::vector<Entry>& record) const {
  std::optional<Cell> shifted;
  for (int kc = minKeycode_; kc <= maxKeycode_ && per_ > 0; ++kc) {
    if (std::any_of(record.begin(), record.end(), [&](const Entry& e) { return e.keycode == static_cast<unsigned long>(kc); }))
      continue;
    const unsigned long* syms = &keymap_[static_cast<std::size_t>(kc - minKeycode_) * static_cast<std::size_t>(per_)];
    if (syms[0] == keysym) return Cell{static_cast<unsigned>(kc), 0};
    if (!shifted && per_ > 1 && syms[1] == keysym) shifted = Cell{static_cast<unsigned>(kc), 1};
  }
  return shifted;
}

std::optional<KeycodePool::Cell> KeycodePool::loanedCell(unsigned long keysym) const {
  for (const Loan& l : loans_)
    for (int level : {0, 1})
      if (l.syms[level] == keysym) return Cell{l.keycode, level};
  return std::nullopt;
}

// An unused Shift level repeats the plain one, so that Shift held by anyone changes nothing on it. The
// copy of the keymap follows at once (the server's notice comes later).
void KeycodePool::map(unsigned keycode, const unsigned long* syms, int count) {
  std::vector<KeySym> row(syms, syms + count);
  XChangeKeyboardMapping(dpy_, static_cast<int>(keycode), count, row.data(), 1);
  if (per_ <= 0) return;
  auto* copy = &keymap_[(keycode - minKeycode_) * static_cast<unsigned>(per_)];
  std::fill(copy, copy + per_, NoSymbol);
  for (int i = 0; i < std::min(per_, count); ++i) copy[i] = row[static_cast<std::size_t>(i)];
}

void KeycodePool::map(const Loan& loan) {
  const unsigned long syms[2] = {loan.syms[0], loan.syms[1] ? loan.syms[1] : loan.syms[0]};
  map(loan.keycode, syms, 2);
}

KeycodePool::Plan KeycodePool::plan(const std::vector<unsigned long>& keysyms, bool keyboardOnly) {
  receipts_.pump();
  readKeymap();
  std::vector<Entry> record = readRecord();
  reconcile(record, true);

  Plan plan;
  std::vector<Cell> cells(keysyms.size());
  std::vector<Cell> busy;  // places this character keeps
  std::vector<unsigned long> missing;
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    if (auto c = keyboardCell(keysyms[i], record)) {
      cells[i] = *c;
    } else if (keyboardOnly) {
      return plan;
    } else if (auto l = loanedCell(keysyms[i])) {
      cells[i] = *l;
      busy.push_back(*l);
    } else if (std::find(missing.begin(), missing.end(), keysyms[i]) == missing.end()) {
      missing.push_back(keysyms[i]);
    }
  }

  // Places that can take a character now: levels of our keycodes that carry nothing, free keycodes of the
  // server (two levels each), then levels whose windows have read them, least recently used first.
  auto isBusy = [&](const Cell& c) { return std::find(busy.begin(), busy.end(), c) != busy.end(); };
  std::vector<Cell> empty, read;
  std::size_t pending = 0;
  for (const Loan& l : loans_) {
    for (int level : {0, 1}) {
      Cell c{l.keycode, level};
      if (isBusy(c)) continue;
      if (!l.syms[level])
        empty.push_back(c);
      else if (settled(l.uses[level]))
        read.push_back(c);
      else if (canSettle(l.uses[level]))
        ++pending;
    }
  }
  auto useOf = [&](const Cell& c) -> const Use& {
    return std::find_if(loans_.begin(), loans_.end(), [&](const Loan& l) { return l.keycode == c.keycode; })->uses[c.level];
  };
  std::sort(read.begin(), read.end(), [&](const Cell& a, const Cell& b) { return useOf(a).at_s < useOf(b).at_s; });
  std::vector<unsigned> freeKeycodes;
  for (int kc = minKeycode_; kc <= maxKeycode_ && per_ > 0; ++kc) {
    const unsigned long* syms = &keymap_[static_cast<std::size_t>(kc - minKeycode_) * static_cast<std::size_t>(per_)];
    bool blank = std::all_of(syms, syms + per_, [](unsigned long s) { return s == NoSymbol; });
    bool recorded = std::any_of(record.begin(), record.end(), [&](const Entry& e) { return e.keycode == static_cast<unsigned long>(kc); });
    if (blank && !recorded) freeKeycodes.push_back(static_cast<unsigned>(kc));
  }
  const std::size_t available = empty.size() + 2 * freeKeycodes.size() + read.size();
  if (available < missing.size()) {
    plan.verdict = available + pending >= missing.size() ? Verdict::Wait : Verdict::Never;
    return plan;
  }

  std::vector<unsigned> touched;
  auto nextCell = [&]() -> Cell {
    if (!empty.empty()) {
      Cell c = empty.front();
      empty.erase(empty.begin());
      return c;
    }
    if (!freeKeycodes.empty()) {
      unsigned kc = freeKeycodes.front();
      freeKeycodes.erase(freeKeycodes.begin());
      record.push_back(Entry{kc, me_, {0, 0}, {0, 0}});
      loans_.emplace_back(kc);
      empty.push_back(Cell{kc, 1});
      return Cell{kc, 0};
    }
    Cell c = read.front();
    read.erase(read.begin());
    return c;
  };
  for (unsigned long sym : missing) {
    Cell c = nextCell();
    Loan& loan = *std::find_if(loans_.begin(), loans_.end(), [&](const Loan& l) { return l.keycode == c.keycode; });
    loan.syms[c.level] = sym;
    loan.uses[c.level] = Use{};
    for (Entry& e : record) {
      if (e.keycode != c.keycode) continue;
      e.windows[c.level] = 0;
      e.syms[0] = loan.syms[0];
      e.syms[1] = loan.syms[1];
    }
    if (std::find(touched.begin(), touched.end(), c.keycode) == touched.end()) touched.push_back(c.keycode);
    for (std::size_t i = 0; i < keysyms.size(); ++i)
      if (keysyms[i] == sym) cells[i] = c;
  }
  // The entries first: killed in between, a keycode that does not carry its entry's symbols yet is left
  // alone and its entry dropped, where a keycode mapped without an entry would pass for a key of the keyboard.
  writeRecord(record);
  for (unsigned kc : touched)
    map(*std::find_if(loans_.begin(), loans_.end(), [&](const Loan& l) { return l.keycode == kc; }));
  plan.verdict = Verdict::Ready;
  plan.cells = std::move(cells);
  return plan;
}

void KeycodePool::typed(const std::vector<Cell>& cells, unsigned long window) {
  std::optional<uint64_t> mark;
  bool changed = false;
  std::vector<Entry> record;
  for (const Cell& c : cells) {
    auto loan = std::find_if(loans_.begin(), loans_.end(), [&](const Loan& l) { return l.keycode == c.keycode; });
    if (loan == loans_.end()) continue;  // a key of the keyboard
    if (!mark) {
      mark = receipts_.sent(window);
      record = readRecord();
    }
    loan->uses[c.level] = Use{window, *mark, kovtan::clock().monotonic_s()};
    for (Entry& e : record) {
      if (e.keycode != c.keycode || e.windows[c.level] == window) continue;
      e.windows[c.level] = window;
      changed = true;
    }
  }
  if (changed) writeRecord(record);
}

void KeycodePool::giveBack(double until_s) {
  givenBack_ = true;
  if (loans_.empty() && readRecord().empty()) return;
  release(until_s, true);
  keymapAt_.reset();
  XSync(dpy_, False);
}

void KeycodePool::takeOverLeftovers(double until_s) {
  if (readRecord().empty()) return;
  release(until_s, false);
}

void KeycodePool::release(double until_s, bool leaveBehind) {
  for (;;) {
    bool answerable = false;
    {
      ServerGrab grab(dpy_);
      receipts_.pump();
      readKeymap();
      std::vector<Entry> record = readRecord();
      reconcile(record, true);
      // Each keycode is emptied before its entry goes (the record is written last): killed in between, the
      // entry names a keycode without symbols, which the next helper drops.
      std::erase_if(loans_, [&](const Loan& l) {
        if (!settled(l.uses[0]) || !settled(l.uses[1])) {
          for (int level : {0, 1}) answerable = answerable || (!settled(l.uses[level]) && canSettle(l.uses[level]));
          return false;
        }
        const unsigned long none = NoSymbol;
        map(l.keycode, &none, 1);
        std::erase_if(record, [&](const Entry& e) { return e.keycode == l.keycode; });
        return true;
      });
      const bool done = loans_.empty() || !answerable || kovtan::clock().monotonic_s() >= until_s;
      // Left behind, carrying their characters, until their windows have read them.
      if (done && leaveBehind) {
        for (Entry& e : record) {
          auto loan = std::find_if(loans_.begin(), loans_.end(), [&](const Loan& l) { return l.keycode == e.keycode; });
          if (loan == loans_.end()) continue;
          e.holder = 0;
          for (int level : {0, 1}) e.windows[level] = settled(loan->uses[level]) ? 0 : loan->uses[level].window;
        }
        loans_.clear();
      }
      writeRecord(record);
      if (done) break;
    }
    receipts_.waitForNews(until_s, nullptr);
  }
}

}  // namespace kovtan::mac_helper::x11
