// vertex_functions
