/*
 * updater_game.h: the game's side of the updater, as a small C library.
 *
 * A game links the static library `updater_game` and includes only this
 * header (C99 or later, or C++). It needs no threads of its own: every call
 * returns at once except updater_game_update_free() on a running update.
 * Text is UTF-8 everywhere, also for paths on Windows.
 *
 * Two sides:
 *
 * - Launch side. After an update the updater starts the new game with three
 *   launch arguments. The game recognises them with updater_game_launch_parse()
 *   (or updater_game_launch_from_process()) and, once it has reached its menu,
 *   calls updater_game_report_ready(). Until then the updater keeps the
 *   previous release ready to put back; a game that never reports is rolled
 *   back after 90 seconds.
 *
 * - Update side. The running game starts `updater -action prepare` with
 *   updater_game_update_start(), calls updater_game_update_poll() once per
 *   frame to show progress and learn the result, may cancel with
 *   updater_game_update_cancel(), and when the result is "ready" calls
 *   updater_game_hand_over() and quits; the updater then starts the new
 *   release.
 *
 * Objects are not shared between threads: use each from one thread at a
 * time.
 *
 * Errors are values: every fallible call returns an updater_game_code
 * (negative on failure) and, when given an updater_game_error, fills it with
 * the code and a one-line message; updater_game_code_text() names a code for
 * callers that pass none. No call aborts or prints.
 *
 * The interface grows without breaking a game's source or binary: option
 * structs carry their own size (set by their initialiser macro), records the
 * library hands out only gain fields at their end, and codes are only added.
 */
#ifndef UPDATER_GAME_H_
#define UPDATER_GAME_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum updater_game_code {
  /* Success; from updater_game_update_poll(): the updater has ended with a result. */
  UPDATER_GAME_OK = 0,
  /* From updater_game_update_poll() only: the updater still works. */
  UPDATER_GAME_RUNNING = 1,
  /* The launch arguments are incomplete, repeated, empty or malformed. */
  UPDATER_GAME_ERROR_ARGUMENTS = -1,
  /* The updater executable does not exist. */
  UPDATER_GAME_ERROR_NO_UPDATER = -2,
  /* The status file holds something that is not a status record. */
  UPDATER_GAME_ERROR_STATUS = -3,
  /* The updater ended without writing a result (crashed, killed, or refused its flags). */
  UPDATER_GAME_ERROR_DIED = -4,
  /* An operating system call failed; the message names the call, the path and the system's text. */
  UPDATER_GAME_ERROR_SYSTEM = -5,
  /* The call does not fit the state: a null argument, options not made with
   * UPDATER_GAME_UPDATE_OPTIONS, or a hand-over to sequence 0. */
  UPDATER_GAME_ERROR_USAGE = -6
} updater_game_code;

/* The version of this header: major * 10000 + minor * 100 + patch. */
#define UPDATER_GAME_VERSION 10200

/* The UPDATER_GAME_VERSION the linked library was built with. */
uint32_t updater_game_version(void);

/* A fixed one-line English text for `code` ("updater executable not found"),
 * for callers that pass no updater_game_error; never NULL, also for a code
 * this library does not know. */
const char* updater_game_code_text(updater_game_code code);

#define UPDATER_GAME_MESSAGE_SIZE 512

/* What went wrong: the code again and a NUL-terminated one-line message,
 * cut to fit. Callers may pass NULL wherever an error is asked for. */
typedef struct updater_game_error {
  updater_game_code code;
  char message[UPDATER_GAME_MESSAGE_SIZE];
} updater_game_error;

/* ---- Launch side ------------------------------------------------------ */

/* The launch arguments of a game that the updater started. */
typedef struct updater_game_launch updater_game_launch;

/* Looks through `argv` (argv[0] is the program and is skipped; other
 * arguments of the game's own are ignored) for the three launch arguments
 * "--managed-release=<sequence>", "--update-receipt=<path>" and
 * "--update-token=<token>".
 * - None of them: an ordinary, unmanaged start. Returns UPDATER_GAME_OK and
 *   sets *launch to NULL.
 * - All three, once each, well formed (a decimal sequence, a non-empty path, a
 *   token of 48 lowercase hexadecimal digits): returns UPDATER_GAME_OK and
 *   sets *launch to a new object that the caller frees with
 *   updater_game_launch_free().
 * - Anything else (one missing, repeated, empty or malformed): returns
 *   UPDATER_GAME_ERROR_ARGUMENTS, naming the argument, and sets *launch to
 *   NULL. The game should then quit: the updater rolls the release back. */
updater_game_code updater_game_launch_parse(int argc, char* const* argv, updater_game_launch** launch,
                                            updater_game_error* error);

/* The same for this process's own command line, for engines that do not
 * see argv: on Windows the wide command line (GetCommandLineW, split by
 * CommandLineToArgvW and converted to UTF-8), which unlike main()'s argv
 * keeps every character of the receipt path; on Linux /proc/self/cmdline. */
updater_game_code updater_game_launch_from_process(updater_game_launch** launch, updater_game_error* error);

/* The publication sequence of this release, from "--managed-release=": what
 * the game passes as `current` to updater_game_update_start(). NULL (an
 * unmanaged start) gives 0. */
uint64_t updater_game_launch_sequence(const updater_game_launch* launch);

/* The receipt path from "--update-receipt=". Valid until the launch is freed. */
const char* updater_game_launch_receipt(const updater_game_launch* launch);

/* Tells the updater that the game has reached its menu: writes the receipt
 * {"token":"<token>","ready":true,"pid":<this process>} to a new file beside
 * the receipt path, flushes it to disk and moves it over the receipt in one
 * step, so the updater never reads a partial receipt. Call it once. */
updater_game_code updater_game_report_ready(const updater_game_launch* launch, updater_game_error* error);

/* Frees a launch; NULL is allowed. */
void updater_game_launch_free(updater_game_launch* launch);

/* ---- Update side ------------------------------------------------------ */

typedef struct updater_game_update_options {
  /* sizeof(updater_game_update_options) as the game was built: set by
   * UPDATER_GAME_UPDATE_OPTIONS and checked by updater_game_update_start(),
   * so that fields can be added at the end. */
  size_t size;
  /* Path of the updater executable. Required. */
  const char* updater;
  /* Publication sequence of the running game: updater_game_launch_sequence()
   * for a managed start, 0 for an unmanaged one (the updater then offers the
   * installed release, or the newest one). */
  uint64_t current;
  /* Release gateway origin ("https://host[:port]"); NULL or "" for the one
   * built into the updater. */
  const char* gateway;
  /* Non-zero to offer again a release that failed to launch before. */
  int retry;
} updater_game_update_options;

/* Options with `size` set and every other field zero or NULL, followed by the
 * designated initialisers given, in the order of the fields (C):
 *   updater_game_update_options options =
 *       UPDATER_GAME_UPDATE_OPTIONS(.updater = "QuellstormUpdater.exe");
 * C++, whose compilers may warn about the fields an initialiser leaves out,
 * has updater_game::UpdateOptions() in updater_game.hpp. */
#define UPDATER_GAME_UPDATE_OPTIONS(...) \
  { .size = sizeof(updater_game_update_options), __VA_ARGS__ }

/* One run of `updater -action prepare`. */
typedef struct updater_game_update updater_game_update;

/* Starts the updater as a child process with -action prepare, -current,
 * -parent (this process) and -status (a file in a new private scratch
 * directory), with no standard streams and no inherited handles, and
 * returns without waiting. On success *update is a new object that the
 * caller frees with updater_game_update_free(). A missing updater
 * executable gives UPDATER_GAME_ERROR_NO_UPDATER; options whose `size` is
 * not that of a version of updater_game_update_options give
 * UPDATER_GAME_ERROR_USAGE.
 *
 * Right after the updater has started a new release, it still holds the
 * installation while it commits and cleans up, and a prepare is refused
 * ("another update is already running"). A game that reports ready and at
 * once checks for an update meets that moment: for 30 seconds after the
 * start, the library waits and starts the updater again instead of ending
 * with that refusal, and shows the progress state "waiting" meanwhile. */
updater_game_code updater_game_update_start(const updater_game_update_options* options, updater_game_update** update,
                                            updater_game_error* error);

/* The latest progress step of prepare. `state` is "" before the first step,
 * then "checking", "downloading", "verifying" or "installing", each once and
 * in that order; `downloaded` and `total` count bytes of the archive while
 * downloading (what an interrupted earlier run kept, or the installed
 * release already holds, counts as it is checked), and bytes of the
 * release's files while verifying. Within a state `total` stays the same and
 * `downloaded` never decreases, so one bar per state can be drawn from them.
 * "waiting" means that another updater still finishes (see
 * updater_game_update_start()). */
typedef struct updater_game_progress {
  const char* state;
  int64_t downloaded;
  int64_t total;
} updater_game_progress;

/* The outcome of prepare. `state` is "ready" (a release is installed and
 * waits for updater_game_hand_over()), "current" (nothing newer) or "error"
 * (`message` says what went wrong; the running game is unaffected).
 * `directory` is the installed version directory, `entrypoint` the game
 * executable inside it; texts the updater left out are "". */
typedef struct updater_game_result {
  const char* state;
  const char* directory;
  uint64_t sequence;
  const char* build;
  const char* entrypoint;
  const char* message;
  int exit_code; /* of the updater process; -1 where the system did not keep it */
} updater_game_result;

/* Looks at the updater without waiting; cheap enough to call every frame.
 * Returns UPDATER_GAME_RUNNING while it works (see
 * updater_game_update_progress()), UPDATER_GAME_OK once it has ended with a
 * result (see updater_game_update_result()), or an error:
 * UPDATER_GAME_ERROR_STATUS when the status file does not decode,
 * UPDATER_GAME_ERROR_DIED when the updater ended without a result. Once it
 * has ended, every later call returns the same. */
updater_game_code updater_game_update_poll(updater_game_update* update, updater_game_error* error);

/* The latest progress seen by updater_game_update_poll(); never NULL. The
 * texts stay valid until the next poll or the free. */
const updater_game_progress* updater_game_update_progress(const updater_game_update* update);

/* The result once updater_game_update_poll() has returned UPDATER_GAME_OK,
 * else NULL. The texts stay valid until the update is freed. */
const updater_game_result* updater_game_update_result(const updater_game_update* update);

/* Asks the updater to stop (it looks every 100 ms). Unless it finished
 * first, the run then ends with the result "error" and the message of the
 * step it cut short: "context canceled" for most, but "update service
 * unavailable; try again" when it cut short the request to the release
 * service. Asking again, or after the end, does no harm. */
updater_game_code updater_game_update_cancel(updater_game_update* update, updater_game_error* error);

/* Frees an update; NULL is allowed. If the updater still runs, this asks it
 * to stop and waits for it (normally a fraction of a second; after 10
 * seconds it is killed, which the updater's atomic writes make safe), then
 * removes the scratch directory. */
void updater_game_update_free(updater_game_update* update);

/* Hands over to release `sequence` (the `sequence` of a "ready" result):
 * starts `updater -action launch -sequence <sequence> -parent <this process>
 * -status <path>` detached, so that it outlives the game. The game must then
 * quit: the updater waits up to 30 seconds for it to end before it starts
 * the new release. A `sequence` of 0 gives UPDATER_GAME_ERROR_USAGE.
 *
 * The status path is the library's own, a private file in the user's
 * configuration directory ("QuellStorm/hand-over/status.json" under AppData
 * on Windows, under XDG_CONFIG_HOME or ~/.config elsewhere), where the
 * updater records the outcome for updater_game_last_hand_over(). If the new
 * release ends without reaching its menu, the updater puts the previous one
 * back and starts it again with no arguments, so the player keeps playing. */
updater_game_code updater_game_hand_over(const char* updater, uint64_t sequence, updater_game_error* error);

/* What became of the last hand-over. */
typedef enum updater_game_hand_over_state {
  /* No hand-over to tell of (none yet, or it was told already). */
  UPDATER_GAME_HAND_OVER_NONE = 0,
  /* The updater has not recorded an outcome: it still works (the game that
   * asks is the new release, not yet committed), or it was stopped, in which
   * case the next update settles the release. */
  UPDATER_GAME_HAND_OVER_PENDING = 1,
  /* The new release reached its menu and is the installed game now. */
  UPDATER_GAME_HAND_OVER_COMMITTED = 2,
  /* The new release failed (`message` says how) and the previous one is
   * installed again; it is not offered again until a retry. */
  UPDATER_GAME_HAND_OVER_ROLLED_BACK = 3,
  /* The updater refused before it changed anything (`message` says why). */
  UPDATER_GAME_HAND_OVER_REFUSED = 4
} updater_game_hand_over_state;

#define UPDATER_GAME_BUILD_SIZE 128

/* The outcome of the last hand-over, filled by updater_game_last_hand_over(). */
typedef struct updater_game_hand_over_outcome {
  /* sizeof(updater_game_hand_over_outcome) as the game was built: set by
   * UPDATER_GAME_HAND_OVER_OUTCOME, so that fields can be added at the end. */
  size_t size;
  updater_game_hand_over_state state;
  /* The release handed over to; 0 when the updater did not say. */
  uint64_t sequence;
  /* Its build label, cut to fit; "" when the updater did not say. */
  char build[UPDATER_GAME_BUILD_SIZE];
  /* For a rollback or a refusal, the updater's one-line reason, cut to fit
   * ("updated game ended before it reached its menu; previous installation
   * restored"); "" otherwise. */
  char message[UPDATER_GAME_MESSAGE_SIZE];
} updater_game_hand_over_outcome;

/* An outcome with `size` set and every other field zero (C; C++ has
 * updater_game::HandOverOutcome() in updater_game.hpp). */
#define UPDATER_GAME_HAND_OVER_OUTCOME \
  { .size = sizeof(updater_game_hand_over_outcome) }

/* Tells what became of the last hand-over of this user's installation, so
 * that the game can tell the player at its next start ("the update could not
 * start; you are playing the previous version"). A final outcome (committed,
 * rolled back, refused) is told once: the record is removed as it is read.
 * A pending one stays. An outcome whose `size` is not that of a version of
 * updater_game_hand_over_outcome gives UPDATER_GAME_ERROR_USAGE. */
updater_game_code updater_game_last_hand_over(updater_game_hand_over_outcome* outcome, updater_game_error* error);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_GAME_H_ */
