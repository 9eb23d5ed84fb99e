// Firmware-side bodies of the container error tests (kernel_test): each
// makes one standard-container error and never returns.
#pragma once

void container_error_vector_index_past_the_end();
void container_error_vector_reserve_beyond_its_maximum();
void container_error_string_position_past_the_end();
void container_error_empty_optional_value();
