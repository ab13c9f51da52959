target_link_libraries(${name} PRIVATE vt_cameras vt_devices vt_sim vt_common)
