// orvalle: the updater program.
#include "updater/frontend/orvalle_main.h"
#include "updater/frontend/unix_updater.h"

int main(int argc, char** argv) {
  OrvalleSetup setup;
  setup.engine = MakeUnixEngine;
  return OrvalleMain(argc, argv, setup);
}
