target_link_libraries(${name} PRIVATE vt_backend vt_sim vt_common)
