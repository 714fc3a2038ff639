// shadow_functions
