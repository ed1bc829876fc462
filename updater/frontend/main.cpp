// orvalle: the updater program.
#include "updater/frontend/orvalle_main.h"
#include "updater/frontend/unix_updater.h"

// Fills in the product list path and the engine maker, then returns OrvalleMain's result as exit
// code.
int main(int argc, char** argv) {
  OrvalleSetup setup;
  setup.productListPath = DefaultProductListPath(ORVALLE_PRODUCT_LIST_FROM_PROGRAM, &setup.productListRefused);
  setup.engine = MakeUnixEngine;
  return OrvalleMain(argc, argv, setup);
}
