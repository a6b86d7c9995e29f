#include <stdio.h>
#include <string.h>
#include "game/updater_game.h"
int main(int argc, char** argv) {
  updater_game_error error;
  updater_game_launch* launch = NULL;
  updater_game_update* update = NULL;
  updater_game_update_options options = UPDATER_GAME_UPDATE_OPTIONS(.updater = "QuellstormUpdater.exe");
  if (updater_game_launch_parse(argc, argv, &launch, &error) != UPDATER_GAME_OK) return 2; /* quit: rolled back */
  /* ... load until the menu shows, then: */
  if (launch != NULL && updater_game_report_ready(launch, &error) != UPDATER_GAME_OK) fprintf(stderr, "%s\n", error.message);
  options.current = updater_game_launch_sequence(launch); /* 0 when started by hand */
  if (updater_game_update_start(&options, &update, &error) != UPDATER_GAME_OK) fprintf(stderr, "%s\n", error.message);
  while (update != NULL) { /* the game loop, one pass per frame */
    int code = updater_game_update_poll(update, &error);
    const updater_game_progress* step = updater_game_update_progress(update);
    const updater_game_result* result = updater_game_update_result(update);
    if (code == UPDATER_GAME_RUNNING) { /* "waiting" while the last update still finishes */
      printf("%s: %lld of %lld bytes\n", step->state, (long long)step->downloaded, (long long)step->total);
      continue;
    }
    if (code < 0) fprintf(stderr, "update: %s\n", error.message);
    else if (strcmp(result->state, "ready") == 0 && (code = updater_game_hand_over(options.updater, result->sequence, NULL)) < 0)
      fprintf(stderr, "hand-over: %s\n", updater_game_code_text(code)); /* the text of a code, without an error buffer */
    updater_game_update_free(update); update = NULL; /* after a hand-over the game quits */
  }
  updater_game_launch_free(launch);
  return 0;
}
