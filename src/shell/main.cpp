#include "shell/run_app.hpp"

int main() {
  vesko::run_app();
}
