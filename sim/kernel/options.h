// The card's options as simcard-run passes them, in the environment.
#pragma once


namespace simcard {
namespace kernel {

// The environment's card options, applied once.
void load_options_once();

}  // namespace kernel
}  // namespace simcard
