/*
 * Runs app::Main and exits with the status it returns.
 */
#include "app/runner.hpp"

int main() {
  return app::Main();
}
