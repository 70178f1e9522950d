// Where each character is typed from: a key of the keyboard, or a keycode the helper borrows for a
// character the keyboard lacks. Borrowed keycodes are those that carry no symbol at all; each lends two
// places, its plain level and its Shift level.
//
// A client translates a key event with the keymap it holds when it gets round to the event, and it fetches
// the server's current keymap when told the keymap changed: a client that lags (busy, or stopped) reads a
// re-mapped keycode as its new character. So a place takes a new character only once the window its last
// events went to has read them (read_receipts.h): it answered a ping sent after them, or it is gone. Never
// otherwise: a window that cannot be pinged never frees the places it was typed on while it is on screen.
// Changing one level leaves the other's symbol as it was, so events still unread on that level keep their
// character.
//
// Borrowing is shared with other programs on the server through a record on the root window (every
// borrowed keycode with its holder, the symbols it was borrowed for and, per level, the window whose reading
// of it is not known), read and written with the server grabbed: taking a free keycode (the check that it is
// empty and the mapping) is one step for all helpers at once, a keycode another helper holds is never typed
// on as a key of the keyboard, and the keycodes a helper had to leave behind (their windows had not read
// them when it ended, or it was killed) are taken over by the next helper, which gives them back once they
// are read. A holder lives while its presence does (helper_presence.h). Any client may write the record, so
// it is trusted only as far as the keyboard bears it out: the pool changes a keycode only when it carries no
// symbol or exactly the symbols its entry names, and an entry that does not match the keymap is dropped with
// its keycode left alone. Each step is ordered so that a helper killed between any two requests leaves a
// record the next one can act on: an entry is written before its keycode is mapped, and a keycode is emptied
// before its entry goes.
//
// Thread-safety: none; one pool per display connection, used from the helper's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier): Xlib names this type

namespace kovtan::mac_helper::x11 {

class HelperPresence;
class ReadReceipts;

class KeycodePool {
 public:
  // A place to type from: a keycode and its level (0 plain, 1 with Shift).
  struct Cell {
    unsigned keycode = 0;
    int level = 0;
    bool operator==(const Cell&) const = default;
  };
  enum class Verdict {
    Ready,  // every character has its place, mapped now
    Wait,   // places may free once windows answer
    Never,  // not enough places even then: not all of them can be typed
  };
  struct Plan {
    Verdict verdict = Verdict::Never;
    std::vector<Cell> cells;  // one per keysym asked, when Ready
  };

  KeycodePool(Display* dpy, ReadReceipts& receipts, HelperPresence& presence);
  // Gives back what has been read already, unless `giveBack` was called.
  ~KeycodePool();
  KeycodePool(const KeycodePool&) = delete;
  KeycodePool& operator=(const KeycodePool&) = delete;

  // The caller holds the server grabbed. Finds a place for every keysym, all at once or none: a key of the
  // keyboard that carries it (on no keycode any helper borrowed), a borrowed place that carries it, or a
  // borrowed place mapped to it now. Places found stay put until `typed`. With `keyboardOnly` (someone else
  // may read the events: it holds the keyboard grabbed) only keys of the keyboard are used, nothing is
  // mapped, and a keysym without a key makes the plan Never. (Giving back stays safe meanwhile: no event on
  // a borrowed keycode goes to such a client, and a keycode goes back only once its windows have read it.)
  Plan plan(const std::vector<unsigned long>& keysyms, bool keyboardOnly = false);
  // The caller, still holding the grab, has typed on `cells` (the last plan's), aimed at `window`.
  void typed(const std::vector<Cell>& cells, unsigned long window);
  // Gives back every borrowed keycode once its windows have read it, waiting for answers until `until_s`
  // (seconds on kovtan::clock()'s monotonic clock); what is still unread then is left behind in the
  // record, carrying its characters. Keycodes other helpers left behind are taken over and go back too.
  void giveBack(double until_s);
  // At start: takes over what ended helpers left and gives back what their windows have read, waiting for
  // answers until `until_s`; the rest stays this pool's, given back as its windows read it.
  void takeOverLeftovers(double until_s);
  // Whether the record names `holder` (the caller holds the server grabbed).
  static bool recordNames(Display* dpy, unsigned long holder);

 private:
  struct Use {
    unsigned long window = 0;  // 0: no events since it was mapped
    uint64_t mark = 0;
    double at_s = 0;
  };
  struct Loan {
    explicit Loan(unsigned kc) : keycode(kc) {}
    unsigned keycode = 0;
    unsigned long syms[2] = {0, 0};  // 0: the level carries nothing of ours
    Use uses[2];
  };
  struct Entry {  // one keycode of the record
    unsigned long keycode = 0, holder = 0, windows[2] = {0, 0};
    unsigned long syms[2] = {0, 0};  // what it was borrowed for, per level (0: the level repeats the plain one)
  };

  bool settled(const Use& u);
  bool canSettle(const Use& u);
  void readKeymap();
  std::vector<Entry> readRecord();
  void writeRecord(const std::vector<Entry>& record);
  bool alive(unsigned long holder);
  // Whether the keymap holds exactly what the entry says its keycode was borrowed for.
  bool bears(const Entry& e) const;
  // Gives back every loan whose windows have read it, waiting for answers until `until_s`; with
  // `leaveBehind`, what is still unread then is left in the record without a holder.
  void release(double until_s, bool leaveBehind);
  // Our loans made to agree with the server and the record: loans lost to someone else are dropped, keycodes
  // left behind are taken over (all of them, or only those already read).
  void reconcile(std::vector<Entry>& record, bool takeUnread);
  std::optional<Cell> keyboardCell(unsigned long keysym, const std::vector<Entry>& record) const;
  std::optional<Cell> loanedCell(unsigned long keysym) const;
  void map(const Loan& loan);
  void map(unsigned keycode, const unsigned long* syms, int count);

  Display* dpy_;
  ReadReceipts& receipts_;
  HelperPresence& presence_;
  std::vector<Loan> loans_;
  unsigned long me_ = 0;  // our holder id in the record
  unsigned long recordAtom_ = 0;
  bool recordMalformed_ = false;  // the last record read had words past its last whole entry
  // The server's keymap as last read: `per` symbols for each keycode from `minKeycode_` on.
  std::vector<unsigned long> keymap_;
  int minKeycode_ = 0, maxKeycode_ = 0, per_ = 0;
  std::optional<uint64_t> keymapAt_;  // the receipts' count of mapping changes it was read at
  bool givenBack_ = false;
};

}  // namespace kovtan::mac_helper::x11
