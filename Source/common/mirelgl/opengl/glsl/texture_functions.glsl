// texture_functions
